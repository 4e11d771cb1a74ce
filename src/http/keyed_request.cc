#include "http/keyed_request.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "http/body_read.h"
#include "http/header_queries.h"
#include "http/http_transfer.h"
#include "http/internet_exchange.h"
#include "http/permission_gate.h"
#include "support/results.h"
#include "support/secure_memory.h"

namespace corvel {
namespace {

using platform::Internet;
using platform::InternetHandle;

constexpr std::uint32_t kUrlPartChars = 4096;
constexpr std::uint16_t kDefaultPort = 80;
constexpr std::uint32_t kQueryBufferBytes = 260;
// An answer longer than a transfer may bring is no answer of the key
// service; past it nothing more is read.
constexpr std::size_t kMaxAnswerBytes = CLumHttpTransfer::kMaxBodyBytes;

constexpr WChar kVerbPost[] = CORVEL_W("POST");
constexpr WChar kStatusOk[] = CORVEL_W("200");
constexpr WChar kFormContentType[] =
    CORVEL_W("Content-Type: application/x-www-form-urlencoded\r\n");
constexpr WChar kResultHeader[] = CORVEL_W("API-RESULT");
constexpr WChar kVerifyHeader[] = CORVEL_W("API-VERIFY");

// The answer carries the user's key: it must never be served from the
// system's cache nor written to it. Certificate checks stay as the service
// does them.
constexpr std::uint32_t kRequestFlags =
    platform::kInternetFlagReload | platform::kInternetFlagNoCacheWrite |
    platform::kInternetFlagKeepConnection | platform::kInternetFlagNoCookies |
    platform::kInternetFlagNoAuth | platform::kInternetFlagNoUi;

}  // namespace

std::string CCustomMemFile::ReadText() const {
  const char* data = buffer_.data();
  if (data == nullptr) return std::string();
  const void* zero = std::memchr(data, 0, buffer_.size());
  return std::string(data,
                     zero != nullptr ? static_cast<const char*>(zero) : data + buffer_.size());
}

FormPostRequest::~FormPostRequest() { SecureClear(body); }

bool QueryHeaderText(Internet& internet, InternetHandle request, const WString& name,
                     WString& value) {
  // The first try states 260 bytes, or as many bytes as the name has
  // characters when that is more; only the first occurrence is read.
  return QueryCustomHeader(internet, request, name,
                           std::max<std::size_t>(kQueryBufferBytes, name.size()),
                           SecondTry::kAfterAnyFailure, nullptr, value);
}

void CaptureKeyHeaders(Internet& internet, InternetHandle request,
                       std::map<WString, WString>& headers) {
  headers.clear();
  for (const WChar* name : {kResultHeader, kVerifyHeader}) {
    const WString key(name);
    WString value;
    if (QueryHeaderText(internet, request, key, value)) headers[key] = value;
  }
}

bool PostForm(FormPostRequest& request) {
  if (request.url.empty()) return false;
  InternetExchange exchange;
  Internet& internet = exchange.internet();

  NetPermitRequest permit;
  permit.url = request.url;
  permit.category = NetPermitRequest::kCategoryDataApi;
  permit.fallbackPolicy = NetPermitRequest::kFallbackPermit;
  if (!exchange.OpenRoot(permit, kKeyedRequestAgent)) return false;

  WChar host[kUrlPartChars] = {};
  WChar path[kUrlPartChars] = {};
  std::uint16_t port = kDefaultPort;
  // Nothing sensible to connect to when the URL does not split.
  if (!SplitUrl(request.url.c_str(), host, kUrlPartChars, &port, path, kUrlPartChars)) {
    return false;
  }
  if (!exchange.Connect(host, port)) return false;
  const std::uint32_t flags =
      kRequestFlags | (request.secure != 0 ? platform::kInternetFlagSecure : 0);
  if (!exchange.OpenRequest(kVerbPost, path, flags)) return false;

  {
    // The body carries the user's token.
    Wiped<char> body(EncodeFormBody(request.rawItems, request.params));
    if (body.get().size() > std::numeric_limits<std::uint32_t>::max()) return false;
    if (!exchange.Send(kFormContentType,
                       static_cast<std::uint32_t>(std::size(kFormContentType) - 1),
                       body.get().data(), static_cast<std::uint32_t>(body.get().size()))) {
      return false;
    }
  }

  WString status;
  if (!QueryInfoText(internet, exchange.request(), platform::kHttpQueryStatusCode,
                     kQueryBufferBytes, status) ||
      status != kStatusOk) {
    return false;
  }
  CaptureKeyHeaders(internet, exchange.request(), request.headers);

  CCustomMemFile file;
  if (ReadBody(internet, exchange.request(), file.buffer(), kMaxAnswerBytes, {}) !=
      BodyReadResult::kEnded) {
    return false;
  }
  std::string text = file.ReadText();
  // Neither the old body nor the moved-from text may keep key bytes behind.
  SecureClear(request.body);
  request.body = std::move(text);
  SecureClear(text);
  return true;
}

}  // namespace corvel
