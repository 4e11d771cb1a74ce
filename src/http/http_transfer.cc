#include "http/http_transfer.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>

#include "config/settings.h"
#include "http/body_buffer.h"
#include "http/body_read.h"
#include "http/header_queries.h"
#include "http/internet_exchange.h"
#include "platform/url_services.h"
#include "support/results.h"

namespace corvel {
namespace {

using platform::Internet;
using platform::InternetHandle;

constexpr std::int32_t kStatusOk = 200;
constexpr std::int32_t kStatusForbidden = 403;
constexpr std::int32_t kStatusProxyAuthenticationRequired = 407;

constexpr std::uint32_t kHostChars = 260;
constexpr std::uint32_t kPathChars = 4096;
constexpr std::uint32_t kNumberBufferBytes = 256;
constexpr std::uint32_t kHeaderBufferBytes = 520;
constexpr std::size_t kMaxHeaderValueBytes = 4095;
// The service finds occurrence k of a name by walking its headers from the
// first, so asking for every one of n costs time in n squared. Far more than
// any server sends of one name; past it the rest are not asked for.
constexpr std::size_t kMaxOccurrencesCaptured = 64;

constexpr int kStopWaits = 15;
constexpr std::uint32_t kStopWaitMs = 1000;
constexpr std::uint32_t kTerminatedExitCode =
    static_cast<std::uint32_t>(TransferResult::kTerminated);

constexpr WChar kEmptyAgent[] = CORVEL_W("");
constexpr WChar kVerbGet[] = CORVEL_W("GET");
constexpr WChar kVerbPost[] = CORVEL_W("POST");
// No blank after "Connection:"; the server side has always seen it so.
constexpr WChar kFixedHeaders[] =
    CORVEL_W("Accept: */*\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\n"
             "Connection:close\r\n");

// Answers carry the user's data: never served from the system's cache, and
// never written to it either, since the library writes nothing to disk. No
// cookies either way: WinINet would store a server's on disk and send them
// back, so a server could follow a user across loads.
constexpr std::uint32_t kRequestFlags =
    platform::kInternetFlagReload | platform::kInternetFlagNoCacheWrite |
    platform::kInternetFlagNoCookies | platform::kInternetFlagNoAuth | platform::kInternetFlagNoUi;
constexpr std::uint32_t kProxyCheckFlags = platform::kInternetFlagReload |
                                           platform::kInternetFlagNoCacheWrite |
                                           platform::kInternetFlagNoCookies;
constexpr std::uint32_t kProxyDialogFlags = platform::kFlagsErrorUiFilterForErrors |
                                            platform::kFlagsErrorUiFlagsChangeOptions |
                                            platform::kFlagsErrorUiFlagsGenerateData;

// The decimal number at the start of `text`: blanks skipped, digits up to
// the first other unit, 0 when there are none; held at the largest value
// rather than wrapping.
std::uint64_t ParseDecimal(const WString& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  constexpr std::uint64_t kCeiling = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(text[i] - '0'),
                                    kCeiling);
  }
  return value;
}

// A numeric header (status or Content-Length) read into a 256-byte buffer;
// false when the query fails.
bool QueryDecimal(Internet& internet, InternetHandle handle, std::uint32_t level,
                  std::uint64_t& value) {
  WString text;
  if (!QueryInfoText(internet, handle, level, kNumberBufferBytes, text)) return false;
  value = ParseDecimal(text);
  return true;
}

std::int32_t AsStatus(std::uint64_t value) {
  return static_cast<std::int32_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::int32_t>::max()));
}

// Asks the proxy-check address whether a proxy stands in the way, showing
// the system's credentials dialog while it answers 403 or 407: true when the
// address was reached (so the refused request is worth repeating), false
// when it could not be opened or the dialog was dismissed.
bool ProxyAuthenticationCheck() {
  NetPermitRequest permit;
  permit.url = config::kProxyCheckUrl;
  permit.category = NetPermitRequest::kCategoryProxyCheck;
  permit.fallbackPolicy = NetPermitRequest::kFallbackPermit;
  InternetExchange check;
  Internet& internet = check.internet();
  if (!check.OpenRoot(permit, kEmptyAgent)) return false;
  for (;;) {
    if (!check.OpenUrl(config::kProxyCheckUrl, kProxyCheckFlags)) return false;
    std::uint64_t status = 0;
    const bool readable =
        QueryDecimal(internet, check.request(), platform::kHttpQueryStatusCode, status);
    if (!readable || (status != kStatusForbidden && status != kStatusProxyAuthenticationRequired)) {
      return true;
    }
    const std::uint32_t choice =
        internet.ErrorDialog(internet.DesktopWindow(), check.request(),
                             platform::kErrorInternetIncorrectPassword, kProxyDialogFlags, nullptr);
    check.CloseRequest();
    // The user gave credentials: ask again with them.
    if (choice != platform::kErrorInternetForceRetry) return false;
  }
}

}  // namespace

CLumHttpTransfer::CLumHttpTransfer() : CLumHttpTransfer(NetPermitRequest{}) {}

CLumHttpTransfer::CLumHttpTransfer(const NetPermitRequest& permit)
    : threads_(platform::GetThreads()), permit_(permit) {}

CLumHttpTransfer::~CLumHttpTransfer() {
  Stop();
  if (stop_event_ != nullptr) threads_.CloseEvent(stop_event_);
}

int CLumHttpTransfer::SetUrl(const WChar* url, TransferCallback callback, void* context) {
  if (url == nullptr) return TransferSetupResult::kNoUrlGiven;
  url_ = WString(url);
  callback_ = callback;
  context_ = context;
  return TransferSetupResult::kUrlSet;
}

int CLumHttpTransfer::AddResponseHeaderName(const char* name) {
  if (name != nullptr && *name != '\0') watched_headers_.insert(name);
  return TransferSetupResult::kDone;
}

int CLumHttpTransfer::SetPostData(const void* data, std::uint32_t length) {
  if (data == nullptr || length == 0) return TransferSetupResult::kNoBody;
  const char* bytes = static_cast<const char*>(data);
  body_.assign(bytes, bytes + length);
  post_data_ = body_.data();
  post_length_ = length;
  return TransferSetupResult::kDone;
}

int CLumHttpTransfer::LendPostData(const void* data, std::uint32_t length) {
  if (data == nullptr || length == 0) return TransferSetupResult::kNoBody;
  post_data_ = static_cast<const char*>(data);
  post_length_ = length;
  return TransferSetupResult::kDone;
}

int CLumHttpTransfer::AddRequestHeader(const char* name, const char* value) {
  if (name == nullptr || *name == '\0' || value == nullptr || *value == '\0') {
    return TransferSetupResult::kBadHeader;
  }
  std::string line(name);
  line += ": ";
  line += value;
  line += "\r\n";
  request_headers_.push_back(std::move(line));
  return TransferSetupResult::kDone;
}

bool CLumHttpTransfer::Run() { return Transfer() == TransferResult::kOk; }

bool CLumHttpTransfer::Start() {
  // The earlier run has called back; only its handle is left.
  if (worker_ != nullptr) {
    threads_.CloseThread(worker_);
    worker_ = nullptr;
  }
  // Only a worker can be stopped, so only a worker needs the event; a run on
  // the caller's thread is spared making it and waiting on it, each a trip
  // to the kernel. Without an event a run cannot be stopped early, but it
  // still runs.
  if (stop_event_ == nullptr) stop_event_ = threads_.CreateAutoResetEvent(false);
  // The lender may not wait for the worker, so the worker sends a copy.
  if (post_data_ != nullptr && post_data_ != body_.data()) {
    body_.assign(post_data_, post_data_ + post_length_);
    post_data_ = body_.data();
  }
  worker_ = threads_.StartThread(&CLumHttpTransfer::WorkerMain, this);
  return worker_ != nullptr;
}

std::uint32_t CLumHttpTransfer::WorkerMain(void* transfer) {
  return static_cast<std::uint32_t>(static_cast<CLumHttpTransfer*>(transfer)->Transfer());
}

int CLumHttpTransfer::GetResponseHeader(const char* name, char* buffer, std::uint32_t capacity,
                                        std::int32_t* index) const {
  if (name == nullptr || *name == '\0') return TransferSetupResult::kNoHeader;
  const auto range = captured_headers_.equal_range(std::string_view(name));
  const std::int32_t count = static_cast<std::int32_t>(std::distance(range.first, range.second));
  const std::int32_t wanted = index != nullptr ? *index : 0;
  if (index != nullptr) *index = count;
  if (wanted < 0 || wanted >= count) return TransferSetupResult::kNoHeader;
  const std::string& value = std::next(range.first, wanted)->second;
  if (buffer == nullptr || value.size() >= capacity) return TransferSetupResult::kNoHeader;
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  return TransferSetupResult::kHeaderCopied;
}

int CLumHttpTransfer::Stop() {
  if (worker_ == nullptr) return TransferSetupResult::kStopped;
  threads_.RaiseEvent(stop_event_);
  bool ended = false;
  for (int wait = 0; wait < kStopWaits && !ended; ++wait) {
    ended = threads_.WaitForThread(worker_, kStopWaitMs) == platform::WaitResult::kSignaled;
  }
  if (!ended) {
    // Hung inside the service: nothing left but to end it from outside.
    threads_.SuspendThread(worker_);
    threads_.TerminateThread(worker_, kTerminatedExitCode);
  }
  // A run that ended by itself never saw the raise.
  threads_.WaitForEvent(stop_event_, 0);
  threads_.CloseThread(worker_);
  worker_ = nullptr;
  return TransferSetupResult::kStopped;
}

bool CLumHttpTransfer::MakeCancellable() {
  if (stop_event_ == nullptr) stop_event_ = threads_.CreateAutoResetEvent(false);
  return stop_event_ != nullptr;
}

void CLumHttpTransfer::Cancel() {
  if (stop_event_ != nullptr) threads_.RaiseEvent(stop_event_);
}

bool CLumHttpTransfer::StopRequested() {
  if (stop_event_ == nullptr) return false;
  return threads_.WaitForEvent(stop_event_, 0) == platform::WaitResult::kSignaled;
}

std::int32_t CLumHttpTransfer::Transfer() {
  if (!url_) return TransferResult::kNoUrl;
  InternetExchange exchange;
  bool called_back = false;
  std::int32_t result;
  try {
    result = Perform(exchange, called_back);
  } catch (...) {
    // Only memory can run out in here: the response was not taken in whole.
    result = TransferResult::kBodyIncomplete;
  }
  exchange.Close();
  if (result == TransferResult::kNoUrl) return result;
  if (!called_back) TellCallback(result, nullptr, 0);
  return result;
}

void CLumHttpTransfer::TellCallback(std::int32_t result, const char* body,
                                    std::int32_t length) noexcept {
  if (callback_ == nullptr) return;
  try {
    callback_(result, body, length, context_);
  } catch (...) {
  }
}

std::int32_t CLumHttpTransfer::Perform(InternetExchange& exchange, bool& calledBack) {
  Internet& internet = exchange.internet();

  WChar host[kHostChars] = {};
  WChar path[kPathChars] = {};
  platform::UrlParts parts;
  parts.host = host;
  parts.hostCapacity = kHostChars;
  parts.path = path;
  parts.pathCapacity = kPathChars;
  if (!platform::GetUrlServices().CrackUrl(url_->c_str(), static_cast<std::uint32_t>(url_->size()),
                                           false, parts)) {
    return TransferResult::kNoUrl;
  }
  bool secure;
  if (parts.scheme == platform::UrlScheme::kHttps) {
    secure = true;
  } else if (parts.scheme == platform::UrlScheme::kHttp) {
    secure = false;
  } else {
    return TransferResult::kNoUrl;
  }

  if (!exchange.OpenRoot(permit_, kEmptyAgent)) return TransferResult::kNoRoot;

  const bool post = post_data_ != nullptr;
  bool repeated = false;
  for (;;) {
    if (!exchange.Connect(host, parts.port)) return TransferResult::kNoConnection;

    // Certificate checks stay as the service does them: no security flag.
    const std::uint32_t flags = kRequestFlags | (secure ? platform::kInternetFlagSecure : 0);
    if (!exchange.OpenRequest(post ? kVerbPost : kVerbGet, path, flags)) {
      return TransferResult::kNoRequest;
    }

    // What these additions answer changes nothing: the request goes anyway.
    internet.AddRequestHeadersWide(exchange.request(), kFixedHeaders, platform::kTextToTerminator,
                                   platform::kHttpAddReqFlagAdd | platform::kHttpAddReqFlagReplace);
    for (const std::string& line : request_headers_) {
      internet.AddRequestHeadersNarrow(exchange.request(), line.c_str(),
                                       platform::kTextToTerminator, platform::kHttpAddReqFlagAdd);
    }

    const bool sent = exchange.Send(nullptr, 0, post_data_, post ? post_length_ : 0);
    // The stop event is looked at first, so that a raise is used up here.
    if (StopRequested() || !sent) return TransferResult::kFailed;

    std::uint64_t status_value = 0;
    if (!QueryDecimal(internet, exchange.request(), platform::kHttpQueryStatusCode,
                      status_value)) {
      return TransferResult::kFailed;
    }
    const std::int32_t status = AsStatus(status_value);
    if (status == kStatusOk) {
      std::uint64_t expected = 0;
      if (!QueryDecimal(internet, exchange.request(), platform::kHttpQueryContentLength,
                        expected)) {
        expected = 0;
      }
      CaptureWatchedHeaders(internet, exchange.request());
      return ReadResponseBody(internet, exchange.request(), expected, calledBack);
    }
    if ((status == kStatusForbidden || status == kStatusProxyAuthenticationRequired) &&
        !repeated && ProxyAuthenticationCheck()) {
      // Once more from a new root handle, which now has the credentials.
      exchange.Close();
      repeated = true;
      if (!exchange.OpenRoot(permit_, kEmptyAgent)) return TransferResult::kNoRoot;
      continue;
    }
    return status;
  }
}

void CLumHttpTransfer::CaptureWatchedHeaders(Internet& internet, InternetHandle request) {
  captured_headers_.clear();
  for (const std::string& name : watched_headers_) {
    std::uint32_t index = 0;
    for (std::size_t captured = 0;
         index != platform::kErrorHttpHeaderNotFound && captured < kMaxOccurrencesCaptured;
         ++captured) {
      const std::uint32_t asked = index;
      std::string value;
      // The usual buffer, or one that holds a longer name.
      if (!QueryCustomHeader(internet, request, name,
                             std::max<std::size_t>(kHeaderBufferBytes, name.size() + 1),
                             SecondTry::kWhenTooSmall, &index, value)) {
        break;
      }
      if (value.size() > kMaxHeaderValueBytes) value.resize(kMaxHeaderValueBytes);
      captured_headers_.emplace(name, std::move(value));
      // A service that does not move the index on would be asked forever.
      if (index <= asked) break;
    }
  }
}

std::int32_t CLumHttpTransfer::ReadResponseBody(Internet& internet, InternetHandle request,
                                                std::uint64_t expectedLength, bool& calledBack) {
  BodyBuffer body;
  // One block of the announced size, never more than the ceiling allows; a
  // failure here only means the block grows as the body arrives.
  if (expectedLength > 0) {
    body.Reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(expectedLength, static_cast<std::uint64_t>(kMaxBodyBytes) + 1)));
  }
  const std::int32_t end = ReadBody(internet, request, body, kMaxBodyBytes,
                                    [this] { return StopRequested(); });
  switch (end) {
    case BodyReadResult::kEnded:
      // WinINet ends a body cut short by a closed connection as if it were
      // complete; the announced length tells the two apart.
      if (expectedLength > 0 && body.size() < expectedLength) {
        return TransferResult::kBodyIncomplete;
      }
      break;
    case BodyReadResult::kReadFailed:
      // A connection dropped after the announced length is a whole body.
      if (expectedLength > 0 && body.size() == expectedLength) break;
      return TransferResult::kBodyIncomplete;
    case BodyReadResult::kOverCeiling:
      // The raise ends this run through the same check a Stop would; the
      // ceiling stands in should the event not exist.
      if (stop_event_ != nullptr) threads_.RaiseEvent(stop_event_);
      StopRequested();
      return TransferResult::kFailed;
    case BodyReadResult::kStopped:
      return TransferResult::kFailed;
    case BodyReadResult::kNoMemory:
    default:
      return TransferResult::kBodyIncomplete;
  }
  calledBack = true;
  // A non-null body for every 200, even an empty one.
  TellCallback(TransferResult::kOk, body.data() != nullptr ? body.data() : "",
               static_cast<std::int32_t>(body.size()));
  return TransferResult::kOk;
}

}  // namespace corvel
