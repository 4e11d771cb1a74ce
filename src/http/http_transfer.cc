#include "http/http_transfer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "config/settings.h"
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
// A header value the service claims to be larger than this is not asked
// for again: nothing sent by a real server gets near it, and the size must
// not wrap when one is added.
constexpr std::uint32_t kMaxHeaderQueryBytes = 1024 * 1024;
constexpr std::uint32_t kChunkBytes = 8192;

constexpr int kStopWaits = 15;
constexpr std::uint32_t kStopWaitMs = 1000;
constexpr std::uint32_t kTerminatedExitCode =
    static_cast<std::uint32_t>(TransferResult::kTerminated);

constexpr WChar kEmptyAgent[] = CORVEL_W("");
constexpr WChar kVerbGet[] = CORVEL_W("GET");
constexpr WChar kVerbPost[] = CORVEL_W("POST");
constexpr WChar kHttpVersion[] = CORVEL_W("HTTP/1.0");
// No blank after "Connection:"; the server side has always seen it so.
constexpr WChar kFixedHeaders[] =
    CORVEL_W("Accept: */*\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\n"
             "Connection:close\r\n");

// Answers carry the user's data: never served from the system's cache, and
// never written to it either, since the library writes nothing to disk.
constexpr std::uint32_t kRequestFlags =
    platform::kInternetFlagReload | platform::kInternetFlagNoCacheWrite |
    platform::kInternetFlagNoAuth | platform::kInternetFlagNoUi;
constexpr std::uint32_t kProxyCheckFlags =
    platform::kInternetFlagReload | platform::kInternetFlagNoCacheWrite;
constexpr std::uint32_t kProxyDialogFlags = platform::kFlagsErrorUiFilterForErrors |
                                            platform::kFlagsErrorUiFlagsChangeOptions |
                                            platform::kFlagsErrorUiFlagsGenerateData;

// The decimal number at the start of `text` (at most `length` units): blanks
// skipped, digits up to the first other unit, 0 when there are none; held at
// the largest value rather than wrapping.
std::uint64_t ParseDecimal(const WChar* text, std::size_t length) {
  std::size_t i = 0;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
  constexpr std::uint64_t kCeiling = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t value = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(text[i] - '0'),
                                    kCeiling);
  }
  return value;
}

// A numeric header (status or Content-Length) read as wide text into a
// 256-byte buffer; false when the query fails.
bool QueryDecimal(Internet& internet, InternetHandle handle, std::uint32_t level,
                  std::uint64_t& value) {
  WChar buffer[kNumberBufferBytes / sizeof(WChar)] = {};
  std::uint32_t length = sizeof(buffer);
  if (!internet.QueryInfoWide(handle, level, buffer, &length, nullptr)) return false;
  value = ParseDecimal(buffer, std::min<std::size_t>(length / sizeof(WChar), std::size(buffer)));
  return true;
}

std::int32_t AsStatus(std::uint64_t value) {
  return static_cast<std::int32_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::int32_t>::max()));
}

void CloseOnce(Internet& internet, InternetHandle& handle) {
  if (handle == nullptr) return;
  internet.CloseHandle(handle);
  handle = nullptr;
}

// Occurrence `index` of the response header `name`, through a 520-byte
// buffer first and one of the size the service asks for when that is too
// small. On success `index` is where the service moved it.
bool QueryHeaderOccurrence(Internet& internet, InternetHandle request, const std::string& name,
                           std::uint32_t& index, std::string& value) {
  char small[kHeaderBufferBytes];
  std::unique_ptr<char[]> large;
  char* buffer = small;
  std::uint32_t capacity = sizeof(small);
  const std::uint32_t name_bytes = static_cast<std::uint32_t>(name.size()) + 1;
  if (name_bytes > capacity) {
    // A name longer than the usual buffer still has to be written into it.
    large.reset(new (std::nothrow) char[name_bytes]);
    if (!large) return false;
    buffer = large.get();
    capacity = name_bytes;
  }
  std::memcpy(buffer, name.c_str(), name_bytes);
  std::uint32_t length = capacity;
  bool found = internet.QueryInfoNarrow(request, platform::kHttpQueryCustom, buffer, &length,
                                        &index);
  if (!found && internet.LastError() == platform::kErrorInsufficientBuffer) {
    if (length > kMaxHeaderQueryBytes) return false;
    capacity = std::max(length, name_bytes) + 1;
    large.reset(new (std::nothrow) char[capacity]);
    if (!large) return false;
    buffer = large.get();
    std::memcpy(buffer, name.c_str(), name_bytes);
    length = capacity;
    found = internet.QueryInfoNarrow(request, platform::kHttpQueryCustom, buffer, &length,
                                     &index);
  }
  if (!found) return false;
  // A length beyond the buffer is not believed.
  const std::size_t bytes = std::min<std::size_t>(length, capacity - 1);
  value.assign(buffer, std::min(bytes, kMaxHeaderValueBytes));
  return true;
}

// Asks the proxy-check address whether a proxy stands in the way, showing
// the system's credentials dialog while it answers 403 or 407: true when the
// address was reached (so the refused request is worth repeating), false
// when it could not be opened or the dialog was dismissed.
bool ProxyAuthenticationCheck(Internet& internet) {
  NetPermitRequest permit;
  permit.url = config::kProxyCheckUrl;
  permit.category = NetPermitRequest::kCategoryProxyCheck;
  permit.fallbackPolicy = NetPermitRequest::kFallbackPermit;
  InternetHandle root = OpenPermittedInternet(permit, kEmptyAgent,
                                              platform::kInternetOpenTypePreconfig, nullptr,
                                              nullptr, 0);
  if (root == nullptr) return false;
  bool reached = false;
  for (;;) {
    InternetHandle answer =
        internet.OpenUrl(root, config::kProxyCheckUrl, nullptr, 0, kProxyCheckFlags, 0);
    if (answer == nullptr) break;
    std::uint64_t status = 0;
    const bool readable =
        QueryDecimal(internet, answer, platform::kHttpQueryStatusCode, status);
    if (readable && (status == kStatusForbidden || status == kStatusProxyAuthenticationRequired)) {
      const std::uint32_t choice =
          internet.ErrorDialog(internet.DesktopWindow(), answer,
                               platform::kErrorInternetIncorrectPassword, kProxyDialogFlags,
                               nullptr);
      CloseOnce(internet, answer);
      // The user gave credentials: ask again with them.
      if (choice == platform::kErrorInternetForceRetry) continue;
      break;
    }
    CloseOnce(internet, answer);
    reached = true;
    break;
  }
  CloseOnce(internet, root);
  return reached;
}

// The response body: one block, grown by half again when a chunk does not
// fit, freed with the object.
class BodyBuffer {
 public:
  BodyBuffer() = default;
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  ~BodyBuffer() { std::free(data_); }

  // Room for `bytes` in all; false when the block cannot grow.
  bool Reserve(std::size_t bytes) {
    if (bytes <= capacity_) return true;
    void* grown = std::realloc(data_, bytes);
    if (grown == nullptr) return false;
    data_ = static_cast<char*>(grown);
    capacity_ = bytes;
    return true;
  }

  // False when the block cannot grow; what it held stays and is freed.
  // Growing by half again rather than to the exact size keeps a large body
  // from being copied once per chunk.
  bool Append(const char* bytes, std::size_t count) {
    const std::size_t needed = size_ + count;
    if (needed > capacity_ && !Reserve(std::max(needed, capacity_ + capacity_ / 2)) &&
        !Reserve(needed)) {
      return false;
    }
    std::memcpy(data_ + size_, bytes, count);
    size_ = needed;
    return true;
  }

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace

struct CLumHttpTransfer::OpenHandles {
  explicit OpenHandles(Internet& service) : internet(service) {}

  void CloseAll() {
    CloseOnce(internet, request);
    CloseOnce(internet, connection);
    CloseOnce(internet, root);
  }

  Internet& internet;
  InternetHandle root = nullptr;
  InternetHandle connection = nullptr;
  InternetHandle request = nullptr;
};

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

bool CLumHttpTransfer::StopRequested() {
  if (stop_event_ == nullptr) return false;
  return threads_.WaitForEvent(stop_event_, 0) == platform::WaitResult::kSignaled;
}

std::int32_t CLumHttpTransfer::Transfer() {
  if (!url_) return TransferResult::kNoUrl;
  OpenHandles handles(platform::GetInternet());
  bool called_back = false;
  std::int32_t result;
  try {
    result = Perform(handles, called_back);
  } catch (...) {
    // Only memory can run out in here: the response was not taken in whole.
    result = TransferResult::kBodyIncomplete;
  }
  handles.CloseAll();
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

std::int32_t CLumHttpTransfer::Perform(OpenHandles& handles, bool& calledBack) {
  Internet& internet = handles.internet;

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

  handles.root = OpenPermittedInternet(permit_, kEmptyAgent, platform::kInternetOpenTypePreconfig,
                                       nullptr, nullptr, 0);
  if (handles.root == nullptr) return TransferResult::kNoRoot;

  const bool post = post_data_ != nullptr;
  bool repeated = false;
  for (;;) {
    handles.connection = internet.Connect(handles.root, host, parts.port, nullptr, nullptr,
                                          platform::kInternetServiceHttp, 0, 0);
    if (handles.connection == nullptr) return TransferResult::kNoConnection;

    // Certificate checks stay as the service does them: no security flag.
    const std::uint32_t flags = kRequestFlags | (secure ? platform::kInternetFlagSecure : 0);
    handles.request = internet.OpenRequest(handles.connection, post ? kVerbPost : kVerbGet, path,
                                           kHttpVersion, nullptr, nullptr, flags, 0);
    if (handles.request == nullptr) return TransferResult::kNoRequest;

    // What these additions answer changes nothing: the request goes anyway.
    internet.AddRequestHeadersWide(handles.request, kFixedHeaders, platform::kTextToTerminator,
                                   platform::kHttpAddReqFlagAdd | platform::kHttpAddReqFlagReplace);
    for (const std::string& line : request_headers_) {
      internet.AddRequestHeadersNarrow(handles.request, line.c_str(), platform::kTextToTerminator,
                                       platform::kHttpAddReqFlagAdd);
    }

    const bool sent =
        internet.SendRequest(handles.request, nullptr, 0, post_data_, post ? post_length_ : 0);
    // The stop event is looked at first, so that a raise is used up here.
    if (StopRequested() || !sent) return TransferResult::kFailed;

    std::uint64_t status_value = 0;
    if (!QueryDecimal(internet, handles.request, platform::kHttpQueryStatusCode, status_value)) {
      return TransferResult::kFailed;
    }
    const std::int32_t status = AsStatus(status_value);
    if (status == kStatusOk) {
      std::uint64_t expected = 0;
      if (!QueryDecimal(internet, handles.request, platform::kHttpQueryContentLength, expected)) {
        expected = 0;
      }
      CaptureWatchedHeaders(internet, handles.request);
      return ReadBody(internet, handles.request, expected, calledBack);
    }
    if ((status == kStatusForbidden || status == kStatusProxyAuthenticationRequired) &&
        !repeated && ProxyAuthenticationCheck(internet)) {
      // Once more from a new root handle, which now has the credentials.
      handles.CloseAll();
      repeated = true;
      handles.root = OpenPermittedInternet(permit_, kEmptyAgent,
                                           platform::kInternetOpenTypePreconfig, nullptr, nullptr,
                                           0);
      if (handles.root == nullptr) return TransferResult::kNoRoot;
      continue;
    }
    return status;
  }
}

void CLumHttpTransfer::CaptureWatchedHeaders(Internet& internet, InternetHandle request) {
  captured_headers_.clear();
  for (const std::string& name : watched_headers_) {
    std::uint32_t index = 0;
    while (index != platform::kErrorHttpHeaderNotFound) {
      const std::uint32_t asked = index;
      std::string value;
      if (!QueryHeaderOccurrence(internet, request, name, index, value)) break;
      captured_headers_.emplace(name, std::move(value));
      // A service that does not move the index on would be asked forever.
      if (index <= asked) break;
    }
  }
}

std::int32_t CLumHttpTransfer::ReadBody(Internet& internet, InternetHandle request,
                                        std::uint64_t expectedLength, bool& calledBack) {
  BodyBuffer body;
  // One block of the announced size, never more than the ceiling allows; a
  // failure here only means the block grows as the body arrives.
  if (expectedLength > 0) {
    body.Reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(expectedLength, static_cast<std::uint64_t>(kMaxBodyBytes) + 1)));
  }
  char chunk[kChunkBytes];
  for (;;) {
    std::uint32_t got = 0;
    if (!internet.ReadData(request, chunk, kChunkBytes, &got)) {
      // A connection dropped after the announced length is a whole body.
      if (expectedLength > 0 && body.size() == expectedLength) break;
      return TransferResult::kBodyIncomplete;
    }
    got = std::min(got, kChunkBytes);
    // A chunk that takes the body past the ceiling is not kept: the run ends
    // either way, and growing the block for it would only cost memory.
    const bool oversized = body.size() + got > static_cast<std::size_t>(kMaxBodyBytes);
    if (got > 0 && !oversized && !body.Append(chunk, got)) return TransferResult::kBodyIncomplete;
    // The raise ends this run through the same check a Stop would; the size
    // test stands in should the event not exist.
    if (oversized && stop_event_ != nullptr) threads_.RaiseEvent(stop_event_);
    if (StopRequested() || oversized) return TransferResult::kFailed;
    if (got == 0) {
      // WinINet ends a body cut short by a closed connection as if it were
      // complete; the announced length tells the two apart.
      if (expectedLength > 0 && body.size() < expectedLength) return TransferResult::kBodyIncomplete;
      break;
    }
  }
  calledBack = true;
  // A non-null body for every 200, even an empty one.
  TellCallback(TransferResult::kOk, body.data() != nullptr ? body.data() : "",
               static_cast<std::int32_t>(body.size()));
  return TransferResult::kOk;
}

}  // namespace corvel
