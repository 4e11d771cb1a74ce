#ifndef CORVEL_HTTP_BLOCKING_CALL_H_
#define CORVEL_HTTP_BLOCKING_CALL_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/internet.h"
#include "platform/wide_string.h"

namespace corvel {

// One WinINet call that the service's own time-outs do not bound, made on a
// thread of the service's own so that its caller can stop waiting at a
// deadline: a send (the connection is made there, and any TLS handshake;
// Wine's WinINet bounds neither), a URL open, or the closes of an answer not
// read to its end (which may read and drop the rest of the body first).
//
// A send whose TLS handshake failed is made once more while the caller
// still waits: nothing of the request went out.
//
// Nothing is closed under the call. A caller that stops waiting hands the
// call its exchange's handles, which the call's thread closes, child first,
// once the service lets go of it: the call is then stranded. Stranded calls
// hold a thread and a connection each, so they are counted, process-wide,
// and a new call is refused at once while `cap` of them remain.
class BlockingCall {
 public:
  enum class Kind { kSend, kOpenUrl, kClose };

  // Stranded calls of the process now.
  static std::size_t Stranded();

  // A call of `kind`; null with kErrorInternetTimeout as the thread's last
  // error when `cap` calls are stranded, or kErrorNotEnoughMemory.
  static std::shared_ptr<BlockingCall> Make(platform::Internet& internet, Kind kind,
                                            std::size_t cap);

  explicit BlockingCall(platform::Internet& internet, Kind kind);
  ~BlockingCall();
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

  // What the call does, set before Start. The send's headers and body and
  // the URL are copied: a stranded call outlives its caller's buffers.
  // False when memory ran out.
  bool SetSend(platform::InternetHandle request, const WChar* headers,
               std::uint32_t headersLength, const void* body, std::uint32_t bodyLength);
  bool SetOpenUrl(platform::InternetHandle root, const WChar* url, std::uint32_t flags);
  // The handles to close, child first (nulls are skipped).
  void SetCloses(platform::InternetHandle child, platform::InternetHandle middle,
                 platform::InternetHandle parent);

  // Runs the call on a thread of the service's; false when none could be had.
  static bool Start(const std::shared_ptr<BlockingCall>& call);
  // Waits until the call is done (true), GiveUp, or `milliseconds` have
  // passed when given (false).
  bool Wait(std::optional<std::uint32_t> milliseconds = std::nullopt);
  // The caller's deadline has passed: Wait returns. Safe from any thread.
  void GiveUp();
  // After Wait gave false: strands the call with the handles to close once
  // it is done, child first. False (nothing is taken) when it was done
  // meanwhile, and its results stand.
  bool Strand(platform::InternetHandle child, platform::InternetHandle middle,
              platform::InternetHandle parent);

  // The results, once done.
  bool ok() const { return ok_; }
  std::uint32_t error() const { return error_; }
  // The handle a URL open gave (owned by the caller unless stranded).
  platform::InternetHandle opened() const { return opened_; }

 private:
  static std::uint32_t Main(void* held);
  void Perform();
  bool GivenUp();
  void CloseAll(platform::InternetHandle first);

  platform::Internet& internet_;
  const Kind kind_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool given_up_ = false;
  bool stranded_ = false;

  // What the call does.
  platform::InternetHandle handle_ = nullptr;
  std::optional<WString> text_;  // the send's headers or the URL
  std::uint32_t headers_length_ = 0;
  std::uint32_t flags_ = 0;
  std::optional<std::string> body_;
  platform::InternetHandle closes_[3] = {nullptr, nullptr, nullptr};

  // Its results.
  bool ok_ = false;
  std::uint32_t error_ = 0;
  platform::InternetHandle opened_ = nullptr;
};

}  // namespace corvel

#endif  // CORVEL_HTTP_BLOCKING_CALL_H_
