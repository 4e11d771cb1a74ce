#ifndef CORVEL_HTTP_INTERNET_EXCHANGE_H_
#define CORVEL_HTTP_INTERNET_EXCHANGE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "http/permission_gate.h"
#include "platform/internet.h"
#include "platform/wide_string.h"

namespace corvel {

// A response body in one block, grown in whole steps of 8192 bytes and by
// half again at least, so that a large body is not copied once per chunk. A
// secret buffer zeroes every block it gives up: on growth, on release and
// when another buffer is moved into it.
class BodyBuffer {
 public:
  static constexpr std::size_t kGrowthStep = 8192;
  enum class Contents { kPlain, kSecret };

  explicit BodyBuffer(Contents contents = Contents::kPlain)
      : secret_(contents == Contents::kSecret) {}
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  // The storage goes with the move; `other` is left empty.
  BodyBuffer(BodyBuffer&& other) noexcept;
  BodyBuffer& operator=(BodyBuffer&& other) noexcept;
  ~BodyBuffer() { Release(); }

  // Room for `bytes` in all, exactly; false when the block cannot grow.
  bool Reserve(std::size_t bytes);
  // False (nothing changes) when the block cannot grow to hold them.
  bool Append(const void* bytes, std::size_t count);

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool secret() const { return secret_; }

 private:
  bool MoveTo(std::size_t capacity);
  void Release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool secret_ = false;
};

// The time limits of one exchange, in milliseconds (config's by default).
struct ExchangeLimits {
  std::uint32_t connectMs;
  std::uint32_t receiveMs;  // also the send time-out
  std::uint32_t deadlineMs;

  static ExchangeLimits Built();
};

// The handles of one WinINet exchange: the root (opened only through the
// permission gate), the connection and the request, or the root and an
// opened URL. Each handle is closed once, child before parent, at the
// latest when the object goes. All go through the installed Internet
// service, the one the gate opens roots with.
//
// Time limits: every handle gets the service's connect, send and receive
// time-outs as it opens, and the whole exchange has a deadline that does not
// rely on the service honouring them. From OpenRoot to Close a timer of the
// service runs; when it fires first it closes the open handles, which ends a
// call blocked on them (it fails), and every later call made through
// internet() fails with kErrorInternetTimeout without reaching the service.
// The send (where the connection and any TLS handshake are made) and the
// body reads run on one thread of the exchange's own, with copies of what
// they send and room of their own for what they read, and the caller stops
// waiting for them at the deadline even when the service ignores the close
// (as Wine's does, where a read also waits to fill its whole buffer); that
// thread ends when the service lets go of it. Once asked for a read, the
// thread reads a few chunks ahead of the caller, so that a fast body does
// not wait for a thread switch per chunk; what it read and was not taken is
// dropped with the exchange. A credentials dialog is the user's time: the
// deadline starts again after it.
class InternetExchange {
 public:
  // How many chunks the exchange's thread reads ahead of the caller at most.
  static constexpr std::size_t kReadAheadChunks = 8;
  // How many chunks are read ahead before a caller waiting for one is woken
  // (the last read wakes it too).
  static constexpr std::size_t kChunksPerWake = 4;

  InternetExchange() : InternetExchange(ExchangeLimits::Built()) {}
  explicit InternetExchange(const ExchangeLimits& limits);
  InternetExchange(const InternetExchange&) = delete;
  InternetExchange& operator=(const InternetExchange&) = delete;
  ~InternetExchange() { Close(); }

  // False when the gate refused or WinINet failed.
  bool OpenRoot(NetPermitRequest& permit, const WChar* agent);
  bool Connect(const WChar* host, std::uint16_t port);
  // An HTTP/1.0 request with no referrer and no accept types.
  bool OpenRequest(const WChar* verb, const WChar* path, std::uint32_t flags);
  // Opens `url` under the root; its handle takes the request's place.
  bool OpenUrl(const WChar* url, std::uint32_t flags);
  bool Send(const WChar* headers, std::uint32_t headersLength, const void* body,
            std::uint32_t bodyLength);

  // The request (or opened URL) alone, so that another can be opened.
  void CloseRequest();
  // Every handle, and the deadline's timer. When an answer was not read to
  // its end, the closes go to the exchange's own thread, and this waits for
  // them half a second at most: a service may read and throw away the rest
  // of the body before it lets go of the request (Wine's does, as long as
  // more arrives without waiting), which for a large body takes seconds.
  void Close();

  // The service, with every call refused once the deadline has passed. Use
  // it for every call on this exchange's handles.
  platform::Internet& internet() { return guard_; }
  platform::InternetHandle request() const { return request_; }
  // True once the deadline passed during this exchange (until OpenRoot
  // starts another).
  bool expired() const;

 private:
  // Forwards to the service; see the class comment.
  class Guard final : public platform::Internet {
   public:
    explicit Guard(InternetExchange& owner) : owner_(owner) {}
    platform::InternetHandle OpenRoot(const WChar*, std::uint32_t, const WChar*, const WChar*,
                                      std::uint32_t) override;
    platform::InternetHandle Connect(platform::InternetHandle, const WChar*, std::uint16_t,
                                     const WChar*, const WChar*, std::uint32_t, std::uint32_t,
                                     std::uintptr_t) override;
    platform::InternetHandle OpenRequest(platform::InternetHandle, const WChar*, const WChar*,
                                         const WChar*, const WChar*, const WChar* const*,
                                         std::uint32_t, std::uintptr_t) override;
    bool AddRequestHeadersWide(platform::InternetHandle, const WChar*, std::uint32_t,
                               std::uint32_t) override;
    bool AddRequestHeadersNarrow(platform::InternetHandle, const char*, std::uint32_t,
                                 std::uint32_t) override;
    bool SendRequest(platform::InternetHandle, const WChar*, std::uint32_t, const void*,
                     std::uint32_t) override;
    bool QueryInfoWide(platform::InternetHandle, std::uint32_t, void*, std::uint32_t*,
                       std::uint32_t*) override;
    bool QueryInfoNarrow(platform::InternetHandle, std::uint32_t, void*, std::uint32_t*,
                         std::uint32_t*) override;
    bool ReadData(platform::InternetHandle, void*, std::uint32_t, std::uint32_t*) override;
    bool CloseHandle(platform::InternetHandle) override;
    bool SetNumericOption(platform::InternetHandle, std::uint32_t, std::uint32_t) override;
    platform::InternetTimerHandle StartTimer(std::uint32_t, platform::InternetTimerExpiry,
                                             void*) override;
    void CancelTimer(platform::InternetTimerHandle) override;
    bool RunOnOwnThread(std::uint32_t (*)(void*), void*) override;
    platform::InternetHandle OpenUrl(platform::InternetHandle, const WChar*, const WChar*,
                                     std::uint32_t, std::uint32_t, std::uintptr_t) override;
    std::uint32_t ErrorDialog(platform::WindowHandle, platform::InternetHandle, std::uint32_t,
                              std::uint32_t, void**) override;
    platform::WindowHandle DesktopWindow() override;
    std::uint32_t LastError() override;
    void SetLastErrorCode(std::uint32_t error) override;

   private:
    // False, with kErrorInternetTimeout as the last error, once expired.
    bool Allowed();
    InternetExchange& owner_;
  };

  struct Runner;
  static void OnDeadline(void* exchange);
  // The send and the reads, on the runner's thread (see the class comment);
  // on the caller's when no thread could be made.
  bool SendWaiting(platform::InternetHandle request, const WChar* headers,
                   std::uint32_t headersLength, const void* body, std::uint32_t bodyLength);
  bool ReadWaiting(platform::InternetHandle file, void* buffer, std::uint32_t toRead,
                   std::uint32_t* bytesRead);
  // Starts the job set in `runner` and waits until it is done or the
  // deadline passes; its result and last error, or kErrorInternetTimeout.
  bool Await(Runner& runner);
  std::shared_ptr<Runner> StartRunner();
  void StopRunner();
  // Gives the open handles to the runner to close, its last job; false
  // (nothing changes) when there is no runner to take them.
  bool HandClosesToRunner();
  void Arm();
  void Disarm();
  // Keeps `handle` in `slot` and gives it the time-outs; false for null, or
  // (closing it) when the deadline passed meanwhile.
  bool Adopt(platform::InternetHandle& slot, platform::InternetHandle handle);
  void CloseOnce(platform::InternetHandle& handle);

  platform::Internet& internet_;
  const ExchangeLimits limits_;
  Guard guard_{*this};
  // The owner's thread alone sets the handles, and under this lock, which
  // the timer's thread takes to close them; it guards the two flags too.
  mutable std::mutex mutex_;
  platform::InternetTimerHandle timer_ = nullptr;  // the owner's thread alone
  bool expired_ = false;  // the deadline has passed
  bool closed_ = false;   // and the timer closed the handles then open
  std::shared_ptr<Runner> runner_;  // set and reset by the owner alone
  bool no_runner_ = false;          // no thread could be made for this exchange
  // An answer came and its body was not read to a read of 0 bytes (the
  // owner's thread alone).
  bool answer_unread_ = false;
  platform::InternetHandle root_ = nullptr;
  platform::InternetHandle connection_ = nullptr;
  platform::InternetHandle request_ = nullptr;
};

// A wide value of a fixed level (a status, a Content-Length) read through a
// zero-filled buffer of `bufferBytes` (at most 260) without an occurrence
// index; false when the query fails.
bool QueryInfoText(platform::Internet& internet, platform::InternetHandle request,
                   std::uint32_t level, std::uint32_t bufferBytes, WString& text);

// When a custom-header query is made a second time, through a buffer of the
// size the service reported.
enum class SecondTry { kWhenTooSmall, kAfterAnyFailure };

// The value of the response header `name` through a zero-filled buffer that
// holds the name, stating `firstBytes` to the service first. A reported size
// above 1 MiB is not asked for. With `index` (may be null) the occurrence
// it names is read and the service moves it on. False when the answer does
// not carry the header or memory runs out; `value` is then unchanged.
template <typename Char>
bool QueryCustomHeader(platform::Internet& internet, platform::InternetHandle request,
                       const std::basic_string<Char>& name, std::size_t firstBytes,
                       SecondTry secondTry, std::uint32_t* index,
                       std::basic_string<Char>& value);

inline constexpr std::size_t kNoBodyCeiling = std::numeric_limits<std::size_t>::max();

// Reads the body in chunks of 8192 bytes into `body` until a read of 0 bytes
// (BodyReadResult::kEnded). A chunk that would take the body past `ceiling`
// is not kept; `stopRequested` (may be empty) is asked after every chunk that
// is. The chunk buffer is zeroed afterwards when `body` is secret.
std::int32_t ReadBody(platform::Internet& internet, platform::InternetHandle request,
                      BodyBuffer& body, std::size_t ceiling,
                      const std::function<bool()>& stopRequested);

}  // namespace corvel

#endif  // CORVEL_HTTP_INTERNET_EXCHANGE_H_
