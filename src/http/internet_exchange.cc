#include "http/internet_exchange.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>
#include <utility>

#include "config/settings.h"
#include "support/results.h"
#include "support/secure_memory.h"

namespace corvel {
namespace {

using platform::Internet;
using platform::InternetHandle;
using platform::WindowHandle;

constexpr WChar kHttpVersion[] = CORVEL_W("HTTP/1.0");
constexpr std::uint32_t kMaxInfoTextBytes = 260;
constexpr std::size_t kSmallQueryBytes = 520;
// A header value the service claims to be larger than this is not asked
// for again: nothing sent by a real server gets near it, and the size must
// not wrap when the terminator is added.
constexpr std::uint32_t kMaxHeaderQueryBytes = 1024 * 1024;
constexpr std::uint32_t kChunkBytes = 8192;
// How long Close waits for closes it left to the runner: ample for a close
// with nothing left to read, so that in every ordinary case the handles are
// gone and the connection is free again when the caller returns.
constexpr std::uint32_t kCloseWaitMs = 500;
constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();

// The smallest whole number of growth steps that holds `bytes`; 0 when that
// does not fit a size.
std::size_t WholeSteps(std::size_t bytes) {
  constexpr std::size_t kStep = BodyBuffer::kGrowthStep;
  const std::size_t steps = bytes / kStep + (bytes % kStep != 0 ? 1 : 0);
  return steps > kMaxSize / kStep ? 0 : steps * kStep;
}

// The text in `buffer` up to its terminator, never past `units`.
template <typename Char>
std::basic_string<Char> TextIn(const Char* buffer, std::size_t units) {
  return std::basic_string<Char>(buffer, std::find(buffer, buffer + units, Char(0)));
}

template <typename Char>
bool QueryInfo(Internet& internet, InternetHandle request, std::uint32_t level, void* buffer,
               std::uint32_t* length, std::uint32_t* index) {
  if constexpr (sizeof(Char) == 1) {
    return internet.QueryInfoNarrow(request, level, buffer, length, index);
  } else {
    return internet.QueryInfoWide(request, level, buffer, length, index);
  }
}

// One custom-header query through a zero-filled buffer of `units` characters
// holding `name`, stating `statedBytes` (never more than the buffer has). On
// failure `reportedBytes` is what the service left in the length.
template <typename Char>
bool TryCustomHeader(Internet& internet, InternetHandle request,
                     const std::basic_string<Char>& name, std::size_t units,
                     std::uint32_t statedBytes, std::uint32_t* index,
                     std::uint32_t& reportedBytes, std::basic_string<Char>& value) {
  // The usual header is short: only a longer one costs an allocation.
  Char small[kSmallQueryBytes / sizeof(Char)];
  std::unique_ptr<Char[]> large;
  Char* buffer = small;
  if (units <= std::size(small)) {
    std::fill(small, small + units, Char(0));
  } else {
    large.reset(new (std::nothrow) Char[units]());
    if (!large) return false;
    buffer = large.get();
  }
  std::copy(name.begin(), name.end(), buffer);
  std::uint32_t length = statedBytes;
  if (!QueryInfo<Char>(internet, request, platform::kHttpQueryCustom, buffer, &length, index)) {
    reportedBytes = length;
    return false;
  }
  // A length beyond the buffer is not believed.
  value = TextIn(buffer, std::min(length, statedBytes) / sizeof(Char));
  return true;
}

}  // namespace

BodyBuffer::BodyBuffer(BodyBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      secret_(other.secret_) {}

BodyBuffer& BodyBuffer::operator=(BodyBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    secret_ = other.secret_;
  }
  return *this;
}

bool BodyBuffer::Reserve(std::size_t bytes) { return bytes <= capacity_ || MoveTo(bytes); }

bool BodyBuffer::Append(const void* bytes, std::size_t count) {
  if (count == 0) return true;
  if (count > kMaxSize - size_) return false;
  const std::size_t needed = size_ + count;
  if (needed > capacity_) {
    const std::size_t least = WholeSteps(needed);
    if (least == 0) return false;
    const std::size_t half_again =
        capacity_ / 2 > kMaxSize - capacity_ ? 0 : WholeSteps(capacity_ + capacity_ / 2);
    if (!(half_again > least && MoveTo(half_again)) && !MoveTo(least)) return false;
  }
  std::memcpy(data_ + size_, bytes, count);
  size_ = needed;
  return true;
}

bool BodyBuffer::MoveTo(std::size_t capacity) {
  // A fresh block rather than realloc, so that the old one can be wiped
  // before it is given back.
  char* fresh = new (std::nothrow) char[capacity];
  if (fresh == nullptr) return false;
  if (data_ != nullptr) std::memcpy(fresh, data_, size_);
  Release();
  data_ = fresh;
  capacity_ = capacity;
  return true;
}

void BodyBuffer::Release() {
  if (data_ == nullptr) return;
  if (secret_) SecureZero(data_, capacity_);
  delete[] data_;
  data_ = nullptr;
  capacity_ = 0;
}

ExchangeLimits ExchangeLimits::Built() {
  return {config::kConnectTimeoutMs, config::kReceiveTimeoutMs, config::kExchangeDeadlineMs};
}

InternetExchange::InternetExchange(const ExchangeLimits& limits)
    : internet_(platform::GetInternet()), limits_(limits) {}

bool InternetExchange::OpenRoot(NetPermitRequest& permit, const WChar* agent) {
  Disarm();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    expired_ = false;
    closed_ = false;
  }
  // From here on the exchange is bounded, the gate's own time included.
  Arm();
  return Adopt(root_,
               OpenPermittedInternet(permit, agent, platform::kInternetOpenTypePreconfig, nullptr,
                                     nullptr, 0));
}

bool InternetExchange::Connect(const WChar* host, std::uint16_t port) {
  return Adopt(connection_, guard_.Connect(root_, host, port, nullptr, nullptr,
                                           platform::kInternetServiceHttp, 0, 0));
}

bool InternetExchange::OpenRequest(const WChar* verb, const WChar* path, std::uint32_t flags) {
  return Adopt(request_, guard_.OpenRequest(connection_, verb, path, kHttpVersion, nullptr,
                                            nullptr, flags, 0));
}

bool InternetExchange::OpenUrl(const WChar* url, std::uint32_t flags) {
  // The time-outs are the root's here: the URL is fetched before its handle
  // comes back.
  if (!Adopt(request_, guard_.OpenUrl(root_, url, nullptr, 0, flags, 0))) return false;
  answer_unread_ = true;
  return true;
}

bool InternetExchange::Send(const WChar* headers, std::uint32_t headersLength, const void* body,
                            std::uint32_t bodyLength) {
  return guard_.SendRequest(request_, headers, headersLength, body, bodyLength);
}

void InternetExchange::CloseRequest() {
  answer_unread_ = false;
  // A runner reading ahead reads this request no more; another request
  // gets a runner of its own.
  StopRunner();
  std::lock_guard<std::mutex> lock(mutex_);
  CloseOnce(request_);
}

void InternetExchange::Close() {
  // First the timer, which cannot then close anything under the closes.
  Disarm();
  const bool unread = answer_unread_;
  answer_unread_ = false;
  if (unread && HandClosesToRunner()) return;
  StopRunner();
  std::lock_guard<std::mutex> lock(mutex_);
  CloseOnce(request_);
  CloseOnce(connection_);
  CloseOnce(root_);
}

bool InternetExchange::expired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return expired_;
}

// The exchange's waiting calls, made on a thread of the runner's own. The
// caller and that thread own it together, so that whichever is left last
// frees it; everything the thread touches is in here.
//
// Reads are read ahead: once asked for one, the runner goes on reading
// chunks of that size, up to kReadAheadChunks of them waiting, until a read
// of 0 bytes or a failed one, and the caller takes them in order, woken
// once per kChunksPerWake of them. A caller that had to wait for every
// chunk to be handed across would pay two thread switches per chunk (about
// 60 us each under Wine, 10 ms per MiB).
struct InternetExchange::Runner {
  enum class Job { kNone, kSend, kClose, kQuit };

  struct Chunk {
    std::vector<char> bytes;
    bool ok = true;
    std::uint32_t error = 0;
  };

  Internet& internet;  // the process's service: it outlives every exchange

  std::mutex mutex;
  std::condition_variable changed;
  Job job = Job::kNone;
  bool done = false;      // the last send's or close's results are in
  bool given_up = false;  // the deadline passed first: nobody waits any more

  // A send: a copy of what it sends, and its results.
  InternetHandle handle = nullptr;
  std::optional<WString> headers;
  std::uint32_t headers_length = 0;
  std::optional<std::string> body;
  bool ok = false;
  std::uint32_t error = 0;
  // Reading ahead, from the first read on: the chunks read and not yet
  // taken, the bytes of the first one taken, and whether the last read
  // (of 0 bytes, or a failed one) is among them.
  bool reading = false;
  std::uint32_t chunk_bytes = 0;
  std::deque<Chunk> ready;
  std::size_t front_taken = 0;
  bool read_ended = false;
  // A close's handles, child first.
  InternetHandle closes[3] = {nullptr, nullptr, nullptr};

  explicit Runner(Internet& service) : internet(service) {}
  ~Runner() {
    // A form body carries a token and a read may hold a key.
    if (body) SecureClear(*body);
    for (Chunk& chunk : ready) SecureZero(chunk.bytes.data(), chunk.bytes.size());
  }

  bool ShouldReadAhead() const {
    return reading && !read_ended && ready.size() < kReadAheadChunks;
  }
  // Whether a caller with nothing left to take is woken: only once a few
  // chunks are in, or the last read. The caller takes a chunk far sooner
  // than WinINet reads one, so woken for each it would pay a wake-up per
  // chunk (a 5 MiB download took 7 % longer under Wine); the runner goes
  // on reading meanwhile, so the body comes no later.
  bool WorthWaking() const { return ready.size() >= kChunksPerWake || read_ended; }

  static std::uint32_t Main(void* argument) {
    const std::unique_ptr<std::shared_ptr<Runner>> held(
        static_cast<std::shared_ptr<Runner>*>(argument));
    Runner& runner = **held;
    std::unique_lock<std::mutex> lock(runner.mutex);
    for (;;) {
      runner.changed.wait(lock, [&] {
        return runner.job != Job::kNone || runner.given_up || runner.ShouldReadAhead();
      });
      if (runner.given_up || runner.job == Job::kQuit) return 0;
      const Job job = runner.job;
      runner.job = Job::kNone;
      if (job == Job::kClose) {
        // The last job; the caller may have stopped waiting for it.
        lock.unlock();
        for (InternetHandle handle : runner.closes) {
          if (handle != nullptr) runner.internet.CloseHandle(handle);
        }
        lock.lock();
        runner.done = true;
        runner.changed.notify_all();
        return 0;
      }
      if (job == Job::kSend) {
        lock.unlock();
        const bool ok = runner.internet.SendRequest(
            runner.handle, runner.headers ? runner.headers->c_str() : nullptr,
            runner.headers_length, runner.body ? runner.body->data() : nullptr,
            runner.body ? static_cast<std::uint32_t>(runner.body->size()) : 0);
        const std::uint32_t error = runner.internet.LastError();
        lock.lock();
        if (runner.body) SecureClear(*runner.body);
        runner.ok = ok;
        runner.error = error;
        runner.done = true;
        runner.changed.notify_all();
        continue;
      }
      runner.ReadOneAhead(lock);
    }
  }

  // One read into a chunk of its own, made without the lock.
  void ReadOneAhead(std::unique_lock<std::mutex>& lock) {
    Chunk chunk;
    const InternetHandle file = handle;
    const std::uint32_t size = chunk_bytes;
    lock.unlock();
    std::uint32_t got = 0;
    try {
      chunk.bytes.resize(size);
      chunk.ok = internet.ReadData(file, chunk.bytes.data(), size, &got);
      chunk.error = internet.LastError();
    } catch (const std::bad_alloc&) {
      chunk.ok = false;
      chunk.error = platform::kErrorNotEnoughMemory;
    }
    chunk.bytes.resize(chunk.ok ? std::min(got, size) : 0);
    lock.lock();
    if (!chunk.ok || chunk.bytes.empty()) read_ended = true;
    ready.push_back(std::move(chunk));
    if (WorthWaking()) changed.notify_all();
  }
};

std::shared_ptr<InternetExchange::Runner> InternetExchange::StartRunner() {
  if (runner_ || no_runner_) return runner_;
  std::shared_ptr<Runner> runner;
  std::shared_ptr<Runner>* for_thread = nullptr;
  try {
    runner = std::make_shared<Runner>(internet_);
    for_thread = new std::shared_ptr<Runner>(runner);
  } catch (...) {
    no_runner_ = true;
    return nullptr;
  }
  if (!internet_.RunOnOwnThread(&Runner::Main, for_thread)) {
    delete for_thread;
    no_runner_ = true;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  runner_ = runner;
  return runner;
}

void InternetExchange::StopRunner() {
  std::shared_ptr<Runner> runner;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    runner.swap(runner_);
  }
  no_runner_ = false;
  if (!runner) return;
  {
    std::lock_guard<std::mutex> lock(runner->mutex);
    runner->job = Runner::Job::kQuit;
  }
  runner->changed.notify_all();
}

bool InternetExchange::HandClosesToRunner() {
  std::shared_ptr<Runner> runner;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once the deadline closed the handles there is nothing left to close,
    // and the runner may still be inside the service.
    if (!runner_ || closed_) return false;
    runner.swap(runner_);
    no_runner_ = false;
    std::lock_guard<std::mutex> runner_lock(runner->mutex);
    runner->closes[0] = request_;
    runner->closes[1] = connection_;
    runner->closes[2] = root_;
    runner->done = false;
    runner->job = Runner::Job::kClose;
    request_ = connection_ = root_ = nullptr;
  }
  runner->changed.notify_all();
  std::unique_lock<std::mutex> lock(runner->mutex);
  runner->changed.wait_for(lock, std::chrono::milliseconds(kCloseWaitMs),
                           [&] { return runner->done; });
  return true;
}

bool InternetExchange::Await(Runner& runner) {
  runner.changed.notify_all();
  std::unique_lock<std::mutex> lock(runner.mutex);
  runner.changed.wait(lock, [&] { return runner.done || runner.given_up; });
  if (!runner.done) {
    internet_.SetLastErrorCode(platform::kErrorInternetTimeout);
    return false;
  }
  internet_.SetLastErrorCode(runner.ok ? platform::kErrorSuccess : runner.error);
  return runner.ok;
}

bool InternetExchange::SendWaiting(InternetHandle request, const WChar* headers,
                                   std::uint32_t headersLength, const void* body,
                                   std::uint32_t bodyLength) {
  const std::shared_ptr<Runner> runner = StartRunner();
  // No thread to spare: the send waits here, bounded by the close alone.
  if (!runner) {
    answer_unread_ = internet_.SendRequest(request, headers, headersLength, body, bodyLength);
    return answer_unread_;
  }
  {
    std::lock_guard<std::mutex> lock(runner->mutex);
    try {
      runner->headers.reset();
      if (headers != nullptr) {
        runner->headers = headersLength == platform::kTextToTerminator
                              ? WString(headers)
                              : WString(headers, headersLength);
      }
      runner->body.reset();
      if (body != nullptr) runner->body.emplace(static_cast<const char*>(body), bodyLength);
    } catch (...) {
      internet_.SetLastErrorCode(platform::kErrorNotEnoughMemory);
      return false;
    }
    runner->handle = request;
    runner->headers_length = headersLength;
    runner->done = false;
    runner->job = Runner::Job::kSend;
  }
  answer_unread_ = Await(*runner);
  return answer_unread_;
}

bool InternetExchange::ReadWaiting(InternetHandle file, void* buffer, std::uint32_t toRead,
                                   std::uint32_t* bytesRead) {
  if (bytesRead != nullptr) *bytesRead = 0;
  const std::shared_ptr<Runner> runner = StartRunner();
  if (!runner) {
    const bool ok = internet_.ReadData(file, buffer, toRead, bytesRead);
    if (!ok || (bytesRead != nullptr && *bytesRead == 0)) answer_unread_ = false;
    return ok;
  }
  std::unique_lock<std::mutex> lock(runner->mutex);
  if (!runner->reading) {
    // Every read of an exchange is of its one request, in chunks of the
    // size the first read asks.
    runner->reading = true;
    runner->handle = file;
    runner->chunk_bytes = std::max<std::uint32_t>(toRead, 1);
    runner->changed.notify_all();
  }
  if (runner->ready.empty()) {
    runner->changed.wait(lock, [&] { return runner->WorthWaking() || runner->given_up; });
  }
  if (runner->ready.empty()) {
    internet_.SetLastErrorCode(platform::kErrorInternetTimeout);
    return false;
  }
  Runner::Chunk& front = runner->ready.front();
  // The last read stays in place, so that every later read ends alike.
  if (!front.ok) {
    answer_unread_ = false;
    internet_.SetLastErrorCode(front.error);
    return false;
  }
  internet_.SetLastErrorCode(platform::kErrorSuccess);
  if (front.bytes.empty()) {
    answer_unread_ = false;
    return true;
  }
  const std::size_t left = front.bytes.size() - runner->front_taken;
  const auto got = static_cast<std::uint32_t>(std::min<std::size_t>(left, toRead));
  if (got > 0 && buffer != nullptr) {
    std::memcpy(buffer, front.bytes.data() + runner->front_taken, got);
  }
  runner->front_taken += got;
  if (runner->front_taken == front.bytes.size()) {
    SecureZero(front.bytes.data(), front.bytes.size());
    runner->ready.pop_front();
    runner->front_taken = 0;
    runner->changed.notify_all();  // room for another chunk
  }
  if (bytesRead != nullptr) *bytesRead = got;
  return true;
}

void InternetExchange::OnDeadline(void* exchange) {
  auto& self = *static_cast<InternetExchange*>(exchange);
  std::lock_guard<std::mutex> lock(self.mutex_);
  self.expired_ = true;
  if (self.runner_) {
    {
      std::lock_guard<std::mutex> runner_lock(self.runner_->mutex);
      self.runner_->given_up = true;
    }
    self.runner_->changed.notify_all();
  }
  if (self.closed_) return;
  // Child before parent, as everywhere; the owner's thread forgets them at
  // its own Close.
  for (InternetHandle handle : {self.request_, self.connection_, self.root_}) {
    if (handle != nullptr) self.internet_.CloseHandle(handle);
  }
  self.closed_ = true;
}

void InternetExchange::Arm() {
  // Without a timer only the service's own time-outs are left.
  if (timer_ == nullptr) timer_ = internet_.StartTimer(limits_.deadlineMs, &OnDeadline, this);
}

void InternetExchange::Disarm() {
  if (timer_ == nullptr) return;
  internet_.CancelTimer(timer_);
  timer_ = nullptr;
}

bool InternetExchange::Adopt(InternetHandle& slot, InternetHandle handle) {
  if (handle == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (expired_) {
      // Opened while the deadline passed: nobody else will close it.
      internet_.CloseHandle(handle);
      internet_.SetLastErrorCode(platform::kErrorInternetTimeout);
      return false;
    }
    slot = handle;
  }
  // Every handle gets all three, so that none depends on which ones a
  // service copies from parent to child. What the service answers changes
  // nothing: the deadline stands either way.
  internet_.SetNumericOption(handle, platform::kInternetOptionConnectTimeout, limits_.connectMs);
  internet_.SetNumericOption(handle, platform::kInternetOptionSendTimeout, limits_.receiveMs);
  internet_.SetNumericOption(handle, platform::kInternetOptionReceiveTimeout, limits_.receiveMs);
  return true;
}

void InternetExchange::CloseOnce(InternetHandle& handle) {
  if (handle == nullptr) return;
  if (!closed_) internet_.CloseHandle(handle);
  handle = nullptr;
}

bool InternetExchange::Guard::Allowed() {
  std::lock_guard<std::mutex> lock(owner_.mutex_);
  if (!owner_.expired_) return true;
  owner_.internet_.SetLastErrorCode(platform::kErrorInternetTimeout);
  return false;
}

InternetHandle InternetExchange::Guard::OpenRoot(const WChar* agent, std::uint32_t accessType,
                                                 const WChar* proxy, const WChar* proxyBypass,
                                                 std::uint32_t flags) {
  if (!Allowed()) return nullptr;
  return owner_.internet_.OpenRoot(agent, accessType, proxy, proxyBypass, flags);
}

InternetHandle InternetExchange::Guard::Connect(InternetHandle root, const WChar* host,
                                                std::uint16_t port, const WChar* userName,
                                                const WChar* password, std::uint32_t service,
                                                std::uint32_t flags, std::uintptr_t context) {
  if (!Allowed()) return nullptr;
  return owner_.internet_.Connect(root, host, port, userName, password, service, flags, context);
}

InternetHandle InternetExchange::Guard::OpenRequest(InternetHandle connection, const WChar* verb,
                                                    const WChar* path, const WChar* version,
                                                    const WChar* referrer,
                                                    const WChar* const* acceptTypes,
                                                    std::uint32_t flags, std::uintptr_t context) {
  if (!Allowed()) return nullptr;
  return owner_.internet_.OpenRequest(connection, verb, path, version, referrer, acceptTypes,
                                      flags, context);
}

bool InternetExchange::Guard::AddRequestHeadersWide(InternetHandle request, const WChar* headers,
                                                    std::uint32_t length,
                                                    std::uint32_t modifiers) {
  return Allowed() &&
         owner_.internet_.AddRequestHeadersWide(request, headers, length, modifiers);
}

bool InternetExchange::Guard::AddRequestHeadersNarrow(InternetHandle request, const char* headers,
                                                      std::uint32_t length,
                                                      std::uint32_t modifiers) {
  return Allowed() &&
         owner_.internet_.AddRequestHeadersNarrow(request, headers, length, modifiers);
}

bool InternetExchange::Guard::SendRequest(InternetHandle request, const WChar* headers,
                                          std::uint32_t headersLength, const void* body,
                                          std::uint32_t bodyLength) {
  return Allowed() && owner_.SendWaiting(request, headers, headersLength, body, bodyLength);
}

bool InternetExchange::Guard::QueryInfoWide(InternetHandle request, std::uint32_t infoLevel,
                                            void* buffer, std::uint32_t* bufferLength,
                                            std::uint32_t* index) {
  return Allowed() &&
         owner_.internet_.QueryInfoWide(request, infoLevel, buffer, bufferLength, index);
}

bool InternetExchange::Guard::QueryInfoNarrow(InternetHandle request, std::uint32_t infoLevel,
                                              void* buffer, std::uint32_t* bufferLength,
                                              std::uint32_t* index) {
  return Allowed() &&
         owner_.internet_.QueryInfoNarrow(request, infoLevel, buffer, bufferLength, index);
}

bool InternetExchange::Guard::ReadData(InternetHandle file, void* buffer, std::uint32_t toRead,
                                       std::uint32_t* bytesRead) {
  if (!Allowed()) {
    if (bytesRead != nullptr) *bytesRead = 0;
    return false;
  }
  return owner_.ReadWaiting(file, buffer, toRead, bytesRead);
}

bool InternetExchange::Guard::CloseHandle(InternetHandle handle) {
  return owner_.internet_.CloseHandle(handle);
}

bool InternetExchange::Guard::SetNumericOption(InternetHandle handle, std::uint32_t option,
                                               std::uint32_t value) {
  return Allowed() && owner_.internet_.SetNumericOption(handle, option, value);
}

platform::InternetTimerHandle InternetExchange::Guard::StartTimer(
    std::uint32_t milliseconds, platform::InternetTimerExpiry expire, void* context) {
  return owner_.internet_.StartTimer(milliseconds, expire, context);
}

void InternetExchange::Guard::CancelTimer(platform::InternetTimerHandle timer) {
  owner_.internet_.CancelTimer(timer);
}

bool InternetExchange::Guard::RunOnOwnThread(std::uint32_t (*work)(void*), void* context) {
  return owner_.internet_.RunOnOwnThread(work, context);
}

InternetHandle InternetExchange::Guard::OpenUrl(InternetHandle root, const WChar* url,
                                                const WChar* headers, std::uint32_t headersLength,
                                                std::uint32_t flags, std::uintptr_t context) {
  if (!Allowed()) return nullptr;
  return owner_.internet_.OpenUrl(root, url, headers, headersLength, flags, context);
}

std::uint32_t InternetExchange::Guard::ErrorDialog(WindowHandle parent, InternetHandle request,
                                                   std::uint32_t error, std::uint32_t flags,
                                                   void** data) {
  if (!Allowed()) return platform::kErrorCancelled;
  // The user's time is not the server's: no deadline while the dialog is
  // up, and a whole one after it.
  owner_.Disarm();
  const std::uint32_t choice = owner_.internet_.ErrorDialog(parent, request, error, flags, data);
  owner_.Arm();
  return choice;
}

WindowHandle InternetExchange::Guard::DesktopWindow() { return owner_.internet_.DesktopWindow(); }

std::uint32_t InternetExchange::Guard::LastError() { return owner_.internet_.LastError(); }

void InternetExchange::Guard::SetLastErrorCode(std::uint32_t error) {
  owner_.internet_.SetLastErrorCode(error);
}

bool QueryInfoText(Internet& internet, InternetHandle request, std::uint32_t level,
                   std::uint32_t bufferBytes, WString& text) {
  WChar buffer[kMaxInfoTextBytes / sizeof(WChar)] = {};
  const std::uint32_t stated = std::min<std::uint32_t>(bufferBytes, sizeof(buffer));
  std::uint32_t length = stated;
  if (!internet.QueryInfoWide(request, level, buffer, &length, nullptr)) return false;
  text = TextIn(buffer, std::min(length, stated) / sizeof(WChar));
  return true;
}

template <typename Char>
bool QueryCustomHeader(Internet& internet, InternetHandle request,
                       const std::basic_string<Char>& name, std::size_t firstBytes,
                       SecondTry secondTry, std::uint32_t* index,
                       std::basic_string<Char>& value) {
  constexpr std::size_t kUnit = sizeof(Char);
  constexpr std::uint32_t kMaxBytes = std::numeric_limits<std::uint32_t>::max();
  // Every buffer holds the name and its terminator, and states its size in
  // 32 bits.
  if (name.size() >= kMaxBytes / kUnit || firstBytes > kMaxBytes) return false;
  const std::size_t name_units = name.size() + 1;
  std::uint32_t reported = 0;
  if (TryCustomHeader(internet, request, name,
                      std::max((firstBytes + kUnit - 1) / kUnit, name_units),
                      static_cast<std::uint32_t>(firstBytes), index, reported, value)) {
    return true;
  }
  if (secondTry == SecondTry::kWhenTooSmall &&
      internet.LastError() != platform::kErrorInsufficientBuffer) {
    return false;
  }
  if (reported > kMaxHeaderQueryBytes) return false;
  // The size asked for, rounded up to whole characters, and one more.
  const std::size_t units = std::max((reported + kUnit - 1) / kUnit + 1, name_units);
  return TryCustomHeader(internet, request, name, units,
                         static_cast<std::uint32_t>(units * kUnit), index, reported, value);
}

template bool QueryCustomHeader<char>(Internet&, InternetHandle, const std::string&, std::size_t,
                                      SecondTry, std::uint32_t*, std::string&);
template bool QueryCustomHeader<WChar>(Internet&, InternetHandle, const WString&, std::size_t,
                                       SecondTry, std::uint32_t*, WString&);

std::int32_t ReadBody(Internet& internet, InternetHandle request, BodyBuffer& body,
                      std::size_t ceiling, const std::function<bool()>& stopRequested) {
  char chunk[kChunkBytes];
  std::int32_t result;
  for (;;) {
    std::uint32_t got = 0;
    if (!internet.ReadData(request, chunk, kChunkBytes, &got)) {
      result = BodyReadResult::kReadFailed;
      break;
    }
    got = std::min(got, kChunkBytes);
    if (got > ceiling - std::min(ceiling, body.size())) {
      result = BodyReadResult::kOverCeiling;
      break;
    }
    if (!body.Append(chunk, got)) {
      result = BodyReadResult::kNoMemory;
      break;
    }
    if (stopRequested && stopRequested()) {
      result = BodyReadResult::kStopped;
      break;
    }
    if (got == 0) {
      result = BodyReadResult::kEnded;
      break;
    }
  }
  if (body.secret()) SecureZero(chunk, sizeof(chunk));
  return result;
}

}  // namespace corvel
