#include "http/internet_exchange.h"

#include <utility>

#include "http/blocking_call.h"
#include "http/call_deadline.h"
#include "platform/system.h"

namespace corvel {
namespace {

using platform::Internet;
using platform::InternetHandle;
using platform::WindowHandle;

constexpr WChar kHttpVersion[] = CORVEL_W("HTTP/1.0");

}  // namespace

ExchangeLimits ExchangeLimits::Built() {
  return {config::kConnectTimeoutMs, config::kReceiveTimeoutMs, config::kExchangeDeadlineMs,
          config::kMaxStrandedCalls};
}

InternetExchange::InternetExchange(const ExchangeLimits& limits)
    : internet_(platform::GetInternet()), limits_(limits) {}

bool InternetExchange::OpenRoot(NetPermitRequest& permit, const WChar* agent) {
  Disarm();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    expired_ = false;
  }
  const std::uint32_t left = CallDeadline::Remaining(limits_.deadlineMs);
  if (left == 0) {
    // The whole call's time is spent: nothing more is sent.
    std::lock_guard<std::mutex> lock(mutex_);
    expired_ = true;
    internet_.SetLastErrorCode(platform::kErrorInternetTimeout);
    return false;
  }
  // From here on the exchange is bounded, the gate's own time included.
  Arm(left);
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
  CloseOnce(request_);
}

void InternetExchange::Close() {
  // First the timer, which then cannot fire during the closes.
  Disarm();
  if (answer_unread_ && CloseAside()) return;
  answer_unread_ = false;
  CloseOnce(request_);
  CloseOnce(connection_);
  CloseOnce(root_);
}

bool InternetExchange::expired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return expired_;
}

bool InternetExchange::SendBlocking(InternetHandle request, const WChar* headers,
                                    std::uint32_t headersLength, const void* body,
                                    std::uint32_t bodyLength) {
  const std::shared_ptr<BlockingCall> call =
      BlockingCall::Make(internet_, BlockingCall::Kind::kSend, limits_.strandedCap);
  if (!call) return false;
  if (!call->SetSend(request, headers, headersLength, body, bodyLength)) {
    internet_.SetLastErrorCode(platform::kErrorNotEnoughMemory);
    return false;
  }
  answer_unread_ = Await(call) && call->ok();
  return answer_unread_;
}

InternetHandle InternetExchange::OpenUrlBlocking(InternetHandle root, const WChar* url,
                                                 std::uint32_t flags) {
  const std::shared_ptr<BlockingCall> call =
      BlockingCall::Make(internet_, BlockingCall::Kind::kOpenUrl, limits_.strandedCap);
  if (!call) return nullptr;
  if (!call->SetOpenUrl(root, url, flags)) {
    internet_.SetLastErrorCode(platform::kErrorNotEnoughMemory);
    return nullptr;
  }
  return Await(call) ? call->opened() : nullptr;
}

bool InternetExchange::Await(const std::shared_ptr<BlockingCall>& call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (expired_) {
      internet_.SetLastErrorCode(platform::kErrorInternetTimeout);
      return false;
    }
    waiting_ = call;
  }
  if (!BlockingCall::Start(call)) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.reset();
    internet_.SetLastErrorCode(platform::kErrorNotEnoughMemory);
    return false;
  }
  // The timer wakes the wait at the deadline; the wait's own limit is there
  // for when the timer's thread cannot run (a thread held up under the
  // loader lock stops every new thread of the process).
  const bool done = call->Wait(LeftOfDeadline());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.reset();
  }
  if (done || !call->Strand(request_, connection_, root_)) {
    internet_.SetLastErrorCode(call->ok() ? platform::kErrorSuccess : call->error());
    return true;
  }
  {
    // When the wait's own limit came before the timer.
    std::lock_guard<std::mutex> lock(mutex_);
    expired_ = true;
  }
  // The call has the handles now, and closes them when the service lets go.
  request_ = connection_ = root_ = nullptr;
  answer_unread_ = false;
  internet_.SetLastErrorCode(platform::kErrorInternetTimeout);
  return false;
}

bool InternetExchange::CloseAside() {
  const std::shared_ptr<BlockingCall> call =
      BlockingCall::Make(internet_, BlockingCall::Kind::kClose, limits_.strandedCap);
  if (!call) return false;
  call->SetCloses(request_, connection_, root_);
  if (!BlockingCall::Start(call)) return false;
  request_ = connection_ = root_ = nullptr;
  answer_unread_ = false;
  if (!call->Wait(kCloseWaitMs)) call->Strand(nullptr, nullptr, nullptr);
  return true;
}

void InternetExchange::OnDeadline(void* exchange) {
  auto& self = *static_cast<InternetExchange*>(exchange);
  std::lock_guard<std::mutex> lock(self.mutex_);
  self.expired_ = true;
  // Nothing is closed here: the owner may be inside a call on the handles.
  if (self.waiting_) self.waiting_->GiveUp();
}

void InternetExchange::Arm(std::uint32_t milliseconds) {
  armed_at_ = platform::GetSystem().TickCount();
  armed_for_ = milliseconds;
  // Without a timer a blocking call's own timed wait still ends at the
  // deadline; the other calls have the service's time-outs.
  if (timer_ == nullptr) timer_ = internet_.StartTimer(milliseconds, &OnDeadline, this);
}

std::uint32_t InternetExchange::LeftOfDeadline() const {
  const std::uint32_t spent = platform::GetSystem().TickCount() - armed_at_;
  return spent >= armed_for_ ? 0 : armed_for_ - spent;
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
      internet_.CloseHandle(handle);
      internet_.SetLastErrorCode(platform::kErrorInternetTimeout);
      return false;
    }
  }
  slot = handle;
  // Every handle gets all three, so that none depends on which ones a
  // service copies from parent to child. What the service answers changes
  // nothing: the deadline stands either way.
  internet_.SetNumericOption(handle, platform::kInternetOptionConnectTimeout, limits_.connectMs);
  internet_.SetNumericOption(handle, platform::kInternetOptionSendTimeout, limits_.receiveMs);
  internet_.SetNumericOption(handle, platform::kInternetOptionReceiveTimeout, limits_.receiveMs);
  return true;
}

void InternetExchange::CloseOnce(InternetHandle& handle) {
  if (handle != nullptr) internet_.CloseHandle(std::exchange(handle, nullptr));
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
  return Allowed() && owner_.SendBlocking(request, headers, headersLength, body, bodyLength);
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
  const bool ok = owner_.internet_.ReadData(file, buffer, toRead, bytesRead);
  if (!ok || (bytesRead != nullptr && *bytesRead == 0)) owner_.answer_unread_ = false;
  return ok;
}

bool InternetExchange::Guard::QueryDataAvailable(InternetHandle file,
                                                 std::uint32_t* bytesAvailable) {
  if (!Allowed()) {
    if (bytesAvailable != nullptr) *bytesAvailable = 0;
    return false;
  }
  return owner_.internet_.QueryDataAvailable(file, bytesAvailable);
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
  // Only the exchange's own form is made on a thread of its own.
  if (headers == nullptr && headersLength == 0 && context == 0) {
    return owner_.OpenUrlBlocking(root, url, flags);
  }
  return owner_.internet_.OpenUrl(root, url, headers, headersLength, flags, context);
}

std::uint32_t InternetExchange::Guard::ErrorDialog(WindowHandle parent, InternetHandle request,
                                                   std::uint32_t error, std::uint32_t flags,
                                                   void** data) {
  if (!Allowed()) return platform::kErrorCancelled;
  // The user's time is not the server's: no deadline while the dialog is
  // up, and a whole one after it.
  owner_.Disarm();
  platform::System& system = platform::GetSystem();
  const std::uint32_t shown = system.TickCount();
  const std::uint32_t choice = owner_.internet_.ErrorDialog(parent, request, error, flags, data);
  CallDeadline::Postpone(system.TickCount() - shown);
  owner_.Arm(CallDeadline::Remaining(owner_.limits_.deadlineMs));
  return choice;
}

WindowHandle InternetExchange::Guard::DesktopWindow() { return owner_.internet_.DesktopWindow(); }

std::uint32_t InternetExchange::Guard::LastError() { return owner_.internet_.LastError(); }

void InternetExchange::Guard::SetLastErrorCode(std::uint32_t error) {
  owner_.internet_.SetLastErrorCode(error);
}

}  // namespace corvel
