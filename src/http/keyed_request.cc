#include "http/keyed_request.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "http/permission_gate.h"
#include "support/secure_memory.h"

namespace corvel {
namespace {

using platform::Internet;
using platform::InternetHandle;

constexpr std::uint32_t kUrlPartChars = 4096;
constexpr std::uint16_t kDefaultPort = 80;
constexpr std::uint32_t kQueryBufferBytes = 260;
constexpr std::uint32_t kChunkBytes = 8192;

constexpr WChar kVerbPost[] = CORVEL_W("POST");
constexpr WChar kHttpVersion[] = CORVEL_W("HTTP/1.0");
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

// Closes its handle when it goes out of scope; declared parent first, so
// children are closed before their parents.
class ScopedHandle {
 public:
  ScopedHandle(Internet& internet, InternetHandle handle) : internet_(internet), handle_(handle) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() {
    if (handle_ != nullptr) internet_.CloseHandle(handle_);
  }

  InternetHandle get() const { return handle_; }

 private:
  Internet& internet_;
  InternetHandle handle_;
};

// The length of the text in `buffer`, never past `capacity` units.
std::size_t BoundedLength(const WChar* buffer, std::size_t capacity) {
  return static_cast<std::size_t>(std::find(buffer, buffer + capacity, WChar(0)) - buffer);
}

bool StatusIsOk(Internet& internet, InternetHandle request) {
  WChar status[kQueryBufferBytes / sizeof(WChar)] = {};
  std::uint32_t length = sizeof(status);
  if (!internet.QueryInfoWide(request, platform::kHttpQueryStatusCode, status, &length, nullptr)) {
    return false;
  }
  return WString(status, BoundedLength(status, std::size(status))) == kStatusOk;
}

// One custom-header query through a zero-filled buffer of `units` wide
// characters that holds `name`, telling the service it has `statedBytes`
// (never more than the buffer has). On failure `statedBytes` is what the
// service asked for.
bool QueryCustom(Internet& internet, InternetHandle request, const WString& name,
                 std::size_t units, std::uint32_t& statedBytes, WString& value) {
  std::unique_ptr<WChar[]> buffer(new (std::nothrow) WChar[units]());
  if (!buffer) return false;
  std::copy(name.begin(), name.end(), buffer.get());
  std::uint32_t length = statedBytes;
  const bool found = internet.QueryInfoWide(request, platform::kHttpQueryCustom, buffer.get(),
                                            &length, nullptr);
  if (!found) {
    statedBytes = length;
    return false;
  }
  // A length beyond the buffer is not believed.
  const std::size_t chars =
      std::min<std::size_t>(length / sizeof(WChar), statedBytes / sizeof(WChar));
  value.assign(buffer.get(), BoundedLength(buffer.get(), chars));
  return true;
}

// Reads the body to its end into `file`; false when a read fails or the
// buffer cannot grow. The chunk buffer is wiped, since the body may hold the
// key.
bool ReadBody(Internet& internet, InternetHandle request, CCustomMemFile& file) {
  unsigned char chunk[kChunkBytes];
  bool complete = false;
  for (;;) {
    std::uint32_t got = 0;
    if (!internet.ReadData(request, chunk, kChunkBytes, &got)) break;
    if (got == 0) {
      complete = true;
      break;
    }
    if (!file.Write(chunk, std::min(got, kChunkBytes))) break;
  }
  SecureZero(chunk, sizeof(chunk));
  return complete;
}

}  // namespace

CCustomMemFile::~CCustomMemFile() {
  if (data_ != nullptr) SecureZero(data_, capacity_);
  delete[] data_;
}

bool CCustomMemFile::Write(const void* bytes, std::size_t count) {
  if (count == 0) return true;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (count > kMax - position_) return false;
  const std::size_t end = position_ + count;
  if (end > capacity_) {
    const std::size_t steps = end / kGrowthStep + (end % kGrowthStep != 0 ? 1 : 0);
    if (steps > kMax / kGrowthStep) return false;
    const std::size_t grown = steps * kGrowthStep;
    // A fresh block rather than realloc, so that the old one can be wiped
    // before it is given back.
    unsigned char* fresh = new (std::nothrow) unsigned char[grown];
    if (fresh == nullptr) return false;
    if (data_ != nullptr) {
      std::memcpy(fresh, data_, size_);
      SecureZero(data_, capacity_);
      delete[] data_;
    }
    data_ = fresh;
    capacity_ = grown;
  }
  std::memcpy(data_ + position_, bytes, count);
  position_ = end;
  size_ = std::max(size_, position_);
  return true;
}

std::string CCustomMemFile::ReadText() const {
  if (data_ == nullptr) return std::string();
  const void* zero = std::memchr(data_, 0, size_);
  const std::size_t length =
      zero != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - data_)
                      : size_;
  return std::string(reinterpret_cast<const char*>(data_), length);
}

FormPostRequest::~FormPostRequest() { SecureClear(body); }

bool QueryHeaderText(Internet& internet, InternetHandle request, const WString& name,
                     WString& value) {
  constexpr std::size_t kMaxUnits = std::numeric_limits<std::uint32_t>::max() / sizeof(WChar);
  if (name.size() >= kMaxUnits) return false;
  // The buffer always has room for the name and its terminator, whatever
  // length is stated.
  const std::size_t name_units = name.size() + 1;
  std::uint32_t stated =
      static_cast<std::uint32_t>(std::max<std::size_t>(kQueryBufferBytes, name.size()));
  std::size_t units = std::max<std::size_t>(kQueryBufferBytes / sizeof(WChar), name_units);
  if (QueryCustom(internet, request, name, units, stated, value)) return true;

  // The length asked for, rounded up to whole characters, and one more;
  // counted wide enough not to wrap on a 32-bit build.
  const std::uint64_t asked = (static_cast<std::uint64_t>(stated) + 1) / sizeof(WChar) + 1;
  if (asked > kMaxUnits) return false;
  units = std::max(static_cast<std::size_t>(asked), name_units);
  stated = static_cast<std::uint32_t>(units * sizeof(WChar));
  return QueryCustom(internet, request, name, units, stated, value);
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
  Internet& internet = platform::GetInternet();

  NetPermitRequest permit;
  permit.url = request.url;
  permit.category = NetPermitRequest::kCategoryDataApi;
  permit.fallbackPolicy = NetPermitRequest::kFallbackPermit;
  const ScopedHandle root(internet,
                          OpenPermittedInternet(permit, kKeyedRequestAgent,
                                                platform::kInternetOpenTypePreconfig, nullptr,
                                                nullptr, 0));
  if (root.get() == nullptr) return false;

  WChar host[kUrlPartChars] = {};
  WChar path[kUrlPartChars] = {};
  std::uint16_t port = kDefaultPort;
  // Nothing sensible to connect to when the URL does not split.
  if (!SplitUrl(request.url.c_str(), host, kUrlPartChars, &port, path, kUrlPartChars)) {
    return false;
  }

  const ScopedHandle connection(
      internet, internet.Connect(root.get(), host, port, nullptr, nullptr,
                                 platform::kInternetServiceHttp, 0, 0));
  if (connection.get() == nullptr) return false;

  const std::uint32_t flags =
      kRequestFlags | (request.secure != 0 ? platform::kInternetFlagSecure : 0);
  const ScopedHandle http(internet, internet.OpenRequest(connection.get(), kVerbPost, path,
                                                         kHttpVersion, nullptr, nullptr, flags, 0));
  if (http.get() == nullptr) return false;

  {
    // The body carries the user's token.
    Wiped<char> body(EncodeFormBody(request.rawItems, request.params));
    if (body.get().size() > std::numeric_limits<std::uint32_t>::max()) return false;
    if (!internet.SendRequest(http.get(), kFormContentType,
                              static_cast<std::uint32_t>(std::size(kFormContentType) - 1),
                              body.get().data(), static_cast<std::uint32_t>(body.get().size()))) {
      return false;
    }
  }

  if (!StatusIsOk(internet, http.get())) return false;
  CaptureKeyHeaders(internet, http.get(), request.headers);

  CCustomMemFile file;
  if (!ReadBody(internet, http.get(), file)) return false;
  std::string text = file.ReadText();
  // Neither the old body nor the moved-from text may keep key bytes behind.
  SecureClear(request.body);
  request.body = std::move(text);
  SecureClear(text);
  return true;
}

}  // namespace corvel
