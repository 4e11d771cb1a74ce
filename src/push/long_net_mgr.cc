#include "push/long_net_mgr.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <json/json.h>

#include "config/settings.h"
#include "http/http_transfer.h"
#include "push/lookup_runner.h"
#include "support/json_text.h"
#include "platform/message_window.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "push/frame_record.h"
#include "push/long_net_work.h"
#include "push/push_messages.h"

namespace corvel {

// Where one lookup's answer goes. Nothing in it points back at the manager,
// so a lookup outliving its manager only finds the window gone.
struct LookupJob {
  platform::MessageWindows* windows = nullptr;
  platform::WindowHandle window = nullptr;
  std::uint32_t generation = 0;
};

namespace {

constexpr std::int32_t kTransferOk = 200;
constexpr std::int32_t kWorkerTag = 1;
constexpr char kHandshakeStart[] = "Get /";
constexpr char kHandshakeEnd[] = "\r\n";
constexpr WChar kStatusOk[] = CORVEL_W("ok");

// The port text as a decimal number the way atoi reads it, cut to 16 bits.
std::uint16_t PortNumber(const CTString& port) {
  const std::int32_t value = ParseLeadingInt(WideToAnsi(port.text()).c_str());
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(value) & 0xFFFFu);
}

}  // namespace

void FreeLookupResult(LookupResult* result) {
  if (result == nullptr) return;
  std::free(result->body);
  delete result;
}

CLongNetMgr::CLongNetMgr() : proxy_(this) {}

CLongNetMgr::~CLongNetMgr() {
  // Only the flag: this may run while the library unloads, where nothing may
  // wait for a thread, and where a thread ended by the process may have left
  // the worker's locks taken.
  if (worker_ != nullptr) worker_->RequestStopAtUnload();
  worker_ = nullptr;
  lookups_.Cancel();
}

std::int32_t CLongNetMgr::RegisterMessageIds() {
  if (ids_registered_ != 0) return PushResult::kAlreadyDone;
  proxy_.AddMessageId(WM_LONGNET_LOOKUP);
  proxy_.AddMessageId(WM_LONGNET_STATUS);
  proxy_.AddMessageId(WM_LONGNET_FRAME);
  proxy_.AddMessageId(platform::kWindowMessageTimer);
  ids_registered_ = 1;
  return PushResult::kDone;
}

std::int32_t CLongNetMgr::UpdateToken(const CTString& token) {
  reconnect_pending_ = 0;
  const bool window_gone = WindowGone();
  // Nothing the worker reports could reach anyone now.
  if (window_gone) StopWorker();
  if (token == token_ && (token_.empty() || !window_gone)) return CORVEL_TOKEN_UNCHANGED;
  token_ = token;
  StartLookup();
  return CORVEL_LOOKUP_STARTED;
}

bool CLongNetMgr::WindowGone() {
  const platform::WindowHandle window = proxy_.window();
  return window != nullptr && !platform::GetMessageWindows().IsWindow(window);
}

platform::WindowHandle CLongNetMgr::EnsureWindow() {
  const platform::WindowHandle current = proxy_.window();
  if (current != nullptr && platform::GetMessageWindows().IsWindow(current)) return current;
  return proxy_.Create();
}

std::int32_t CLongNetMgr::StartLookup() {
  BeginLookup(false);
  return PushResult::kDone;
}

void CLongNetMgr::BeginLookup(bool reconnecting) {
  reconnect_pending_ = 0;
  lookup_reconnects_ = reconnecting;
  const WString url = WString(config::kLocatorUrl) + token_.text();
  LookupRunner::Request request;
  request.url = url;
  request.permit.url = url;
  request.permit.category = NetPermitRequest::kCategoryLocator;
  request.permit.fallbackPolicy = NetPermitRequest::kFallbackPermit;
  request.permit.reason = 0;
  const platform::WindowHandle window = EnsureWindow();
  // From now on only this lookup's answer counts.
  ++lookup_generation_;
  if (window == nullptr) {
    // Without a window no answer could ever arrive, nor could a timer fire.
    lookups_.Cancel();
    return;
  }
  auto job = std::make_shared<LookupJob>();
  job->windows = &platform::GetMessageWindows();
  job->window = window;
  job->generation = lookup_generation_;
  request.done = &CLongNetMgr::OnLookupDone;
  request.context = std::move(job);
  // Only one lookup runs for the manager: one waiting or under way answers
  // for a token or a window that is no longer wanted, and goes.
  if (!lookups_.Want(std::move(request)) && reconnecting) {
    // As good as a lookup that failed.
    ArmReconnect();
  }
}

void CLongNetMgr::ArmReconnect() {
  reconnect_pending_ = 1;
  const std::uint32_t window_ms = config::kReconnectWindowMs;
  const std::uint32_t tick = platform::GetSystem().TickCount();
  platform::GetMessageWindows().SetTimer(EnsureWindow(), IDT_LONGNET_RECONNECT,
                                         window_ms == 0 ? 0 : tick % window_ms);
}

std::int32_t CLongNetMgr::OnLookupDone(std::int32_t status, const char* body, std::int32_t length,
                                       void* context) {
  auto* job = static_cast<LookupJob*>(context);
  if (job == nullptr || !job->windows->IsWindow(job->window)) return PushResult::kDone;
  auto* result = new (std::nothrow) LookupResult{status, nullptr, 0, job->generation};
  if (result == nullptr) return PushResult::kDone;
  if (body != nullptr && length > 0) {
    result->body = static_cast<char*>(std::malloc(static_cast<std::size_t>(length)));
    if (result->body == nullptr) {
      // Told as a failed lookup rather than not at all.
      result->status = TransferResult::kFailed;
    } else {
      std::memcpy(result->body, body, static_cast<std::size_t>(length));
      result->length = length;
    }
  }
  if (!job->windows->PostMessageWide(job->window, WM_LONGNET_LOOKUP,
                                     static_cast<std::uintptr_t>(result->status),
                                     reinterpret_cast<std::intptr_t>(result))) {
    FreeLookupResult(result);
  }
  return PushResult::kDone;
}

void CLongNetMgr::StopWorker() {
  if (worker_ == nullptr) return;
  worker_->Stop();
  worker_ = nullptr;
}

std::int32_t CLongNetMgr::OpenConnection(const CTString& ip, const CTString& port,
                                         const CTString& sid) {
  StopWorker();
  const platform::WindowHandle window = EnsureWindow();
  worker_ = new CLongNetWork(window, kWorkerTag);
  worker_loss_taken_ = false;
  worker_reconnects_ = false;
  // Queued before the thread starts, so that it is what the first Connected
  // pass sends however fast the connect is.
  const std::string handshake = kHandshakeStart + WideToAnsi(sid.text()) + kHandshakeEnd;
  worker_->Enqueue(handshake.data(), static_cast<std::uint32_t>(handshake.size()));
  worker_->Start(WideToAnsi(ip.text()), PortNumber(port));
  std::lock_guard<std::mutex> lock(sid_lock_);
  sid_ = sid;
  return PushResult::kDone;
}

std::int32_t CLongNetMgr::AddMsgRange(platform::WindowHandle hwnd, std::uint32_t first,
                                      std::uint32_t last) {
  ranges_.push_back(MsgRange{hwnd, first, last});
  return PushResult::kDone;
}

std::int32_t CLongNetMgr::Disconnect() {
  StopWorker();
  token_ = CTString();
  // Nothing may reconnect after the host said it wants no more pushes: a
  // pending timer is killed, and a lookup in flight is stopped and its
  // answer ignored.
  reconnect_pending_ = 0;
  lookups_.Cancel();
  ++lookup_generation_;
  platform::MessageWindows& windows = platform::GetMessageWindows();
  const platform::WindowHandle window = proxy_.window();
  if (window != nullptr && windows.IsWindow(window)) {
    windows.KillTimer(window, IDT_LONGNET_RECONNECT);
  }
  return PushResult::kDone;
}

CTString CLongNetMgr::GetSid() const {
  std::lock_guard<std::mutex> lock(sid_lock_);
  return sid_;
}

std::intptr_t CLongNetMgr::OnMessage(std::uint32_t message, std::uintptr_t wParam,
                                     std::intptr_t lParam, bool& /*handled*/) {
  // Called from the window procedure: nothing may be thrown back through the
  // host's message loop. Running out of memory here loses the one message.
  try {
    platform::MessageWindows& windows = platform::GetMessageWindows();
    switch (message) {
      case platform::kWindowMessageTimer:
        if (wParam != IDT_LONGNET_RECONNECT) break;
        windows.KillTimer(EnsureWindow(), IDT_LONGNET_RECONNECT);
        if (reconnect_pending_ == 1) BeginLookup(true);
        break;
      case WM_LONGNET_STATUS:
        if (wParam == kStatusDown && lParam == kDetailLost) OnLoss();
        if (wParam == kStatusDown && lParam == kDetailAttempt) OnAttemptFailed();
        break;
      case WM_LONGNET_FRAME:
        OnFrame(lParam);
        break;
      case WM_LONGNET_LOOKUP:
        OnLookup(lParam);
        break;
      default:
        break;
    }
  } catch (...) {
  }
  return 0;
}

void CLongNetMgr::OnLoss() {
  // Only the worker's own loss, once: a report of a worker stopped since
  // (by Disconnect or a newer lookup) must not bring a connection back or
  // start a second one.
  if (worker_ == nullptr || !worker_->ConnectionLost() || worker_loss_taken_) return;
  worker_loss_taken_ = true;
  ArmReconnect();
}

void CLongNetMgr::OnAttemptFailed() {
  // A first connection that never came up is the host's to try again; one
  // bringing a lost channel back keeps trying. Only the current worker's
  // report counts, once.
  if (worker_ == nullptr || !worker_reconnects_ || !worker_->ConnectAttemptFailed()) return;
  StopWorker();
  ArmReconnect();
}

void CLongNetMgr::OnFrame(std::intptr_t lParam) {
  std::unique_ptr<FrameRecord> record(reinterpret_cast<FrameRecord*>(lParam));
  if (!record) return;
  std::uint32_t id = 0;
  // Only the first six bytes are read, whatever the length says.
  if (ReadFrameHeader(record->bytes, record->length, &id) <= 0) return;
  platform::MessageWindows& windows = platform::GetMessageWindows();
  for (const MsgRange& range : ranges_) {
    if (range.first <= id && id <= range.last) {
      windows.PostMessageNarrow(range.hwnd, WM_LONGNET_PUSH, id, 0);
    }
  }
}

void CLongNetMgr::OnLookup(std::intptr_t lParam) {
  LookupResult* result = reinterpret_cast<LookupResult*>(lParam);
  if (result == nullptr) return;
  const bool current = result->generation == lookup_generation_;
  CTString ip;
  CTString port;
  CTString sid;
  try {
    if (current && result->status == kTransferOk && result->body != nullptr) {
      // The text ends at its first zero byte.
      const std::string text(result->body, static_cast<std::size_t>(result->length));
      Json::Value root;
      if (ParseJsonText(text.c_str(), root) && JsonMemberToWide(root, "status") == kStatusOk) {
        ip = JsonMemberToWide(root, "ip");
        port = JsonMemberToWide(root, "port");
        sid = JsonMemberToWide(root, "sid");
      }
    }
  } catch (...) {
    FreeLookupResult(result);
    throw;
  }
  FreeLookupResult(result);
  if (!current) return;
  const bool reconnecting = lookup_reconnects_;
  lookup_reconnects_ = false;
  if (!ip.empty() && !port.empty() && !sid.empty()) {
    OpenConnection(ip, port, sid);
    // Its connection failing to come up is retried like the lost one.
    worker_reconnects_ = reconnecting;
  } else if (reconnecting) {
    // The connection is still lost: keep trying, each time after a delay.
    ArmReconnect();
  }
}

std::int32_t CreateConnectionOn(CLongNetMgr& manager, const WChar* userToken) {
  manager.RegisterMessageIds();
  if (userToken == nullptr) return CORVEL_TOKEN_UNCHANGED;
  return manager.UpdateToken(CTString(NormalizeUserToken(userToken)));
}

namespace {
// Built when the library loads, destroyed when it unloads.
CLongNetMgr g_manager;
}  // namespace

CLongNetMgr& PushManager() { return g_manager; }

CTString GetPushSid() { return g_manager.GetSid(); }

}  // namespace corvel
