#ifndef CORVEL_HTTP_INTERNET_EXCHANGE_H_
#define CORVEL_HTTP_INTERNET_EXCHANGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "config/settings.h"
#include "http/permission_gate.h"
#include "platform/internet.h"
#include "platform/wide_string.h"

namespace corvel {

class BlockingCall;

// The time limits of one exchange, in milliseconds (config's by default),
// and how many calls left blocked in the service after their deadline the
// process may hold before a new exchange's call is refused.
struct ExchangeLimits {
  std::uint32_t connectMs;
  std::uint32_t receiveMs;  // also the send time-out
  std::uint32_t deadlineMs;
  std::size_t strandedCap = config::kMaxStrandedCalls;

  static ExchangeLimits Built();
};

// The handles of one WinINet exchange: the root (opened only through the
// permission gate), the connection and the request, or the root and an
// opened URL. Each handle is closed once, child before parent, at the
// latest when the object goes, and never while a call is inside it. All go
// through the installed Internet service, the one the gate opens roots with.
//
// Time limits. Every handle gets the service's connect, send and receive
// time-outs as it opens, and the exchange has a deadline (the whole export
// call's when that ends sooner, see CallDeadline): from OpenRoot to Close a
// timer of the service runs, and once it has fired every call made through
// internet() fails with kErrorInternetTimeout without reaching the service.
// Calls the service's time-outs bound run on the caller's thread: header
// queries, and the body's reads, each of what the service says has arrived.
// The send and the URL open, where the connection is made and any TLS
// handshake (which Wine's WinINet bounds with no time-out), are made on a
// thread of their own (BlockingCall); the caller waits for them until the
// deadline at most, and then leaves them the handles to close once the
// service lets go. A credentials dialog is the user's time: the deadline
// starts again after it.
class InternetExchange {
 public:
  // How long Close waits for the closes of an answer not read to its end,
  // which it leaves to a thread of their own: a service may read and throw
  // away the rest of the body before it lets go of the request (Wine's
  // does, as long as more arrives without waiting). Ample for a close with
  // nothing left to read, so that in every ordinary case the handles are
  // gone and the connection is free again when the caller returns.
  static constexpr std::uint32_t kCloseWaitMs = 500;

  InternetExchange() : InternetExchange(ExchangeLimits::Built()) {}
  explicit InternetExchange(const ExchangeLimits& limits);
  InternetExchange(const InternetExchange&) = delete;
  InternetExchange& operator=(const InternetExchange&) = delete;
  ~InternetExchange() { Close(); }

  // False when the gate refused, WinINet failed, or the call has no time
  // left.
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
  // Every handle still the exchange's, and the deadline's timer.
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
    bool QueryDataAvailable(platform::InternetHandle, std::uint32_t*) override;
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

  static void OnDeadline(void* exchange);
  // The send and the URL open, made through a BlockingCall.
  bool SendBlocking(platform::InternetHandle request, const WChar* headers,
                    std::uint32_t headersLength, const void* body, std::uint32_t bodyLength);
  platform::InternetHandle OpenUrlBlocking(platform::InternetHandle root, const WChar* url,
                                           std::uint32_t flags);
  // Starts `call` and waits for it until the deadline; when the deadline
  // comes first, strands it with every handle of the exchange. True when it
  // was done in time: its results are then in `call`, and its error is the
  // thread's last error.
  bool Await(const std::shared_ptr<BlockingCall>& call);
  // Leaves the closes of an unread answer to a call of their own; false
  // (nothing changes) when none could be had.
  bool CloseAside();
  void Arm(std::uint32_t milliseconds);
  void Disarm();
  // Milliseconds left until the deadline armed last.
  std::uint32_t LeftOfDeadline() const;
  // Keeps `handle` in `slot` and gives it the time-outs; false for null, or
  // (closing it) when the deadline passed meanwhile.
  bool Adopt(platform::InternetHandle& slot, platform::InternetHandle handle);
  void CloseOnce(platform::InternetHandle& handle);

  platform::Internet& internet_;
  const ExchangeLimits limits_;
  Guard guard_{*this};
  platform::InternetTimerHandle timer_ = nullptr;
  std::uint32_t armed_at_ = 0;   // tick count
  std::uint32_t armed_for_ = 0;  // milliseconds
  // The handles, and whether an answer came whose body was not read to its
  // end: the owner's thread alone.
  platform::InternetHandle root_ = nullptr;
  platform::InternetHandle connection_ = nullptr;
  platform::InternetHandle request_ = nullptr;
  bool answer_unread_ = false;
  // Shared with the timer's thread.
  mutable std::mutex mutex_;
  bool expired_ = false;                  // the deadline has passed
  std::shared_ptr<BlockingCall> waiting_;  // the call the owner waits for, if any
};

}  // namespace corvel

#endif  // CORVEL_HTTP_INTERNET_EXCHANGE_H_
