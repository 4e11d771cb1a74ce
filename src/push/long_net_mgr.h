#ifndef CORVEL_PUSH_LONG_NET_MGR_H_
#define CORVEL_PUSH_LONG_NET_MGR_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/window_handle.h"
#include "platform/wide_string.h"
#include "push/lookup_runner.h"
#include "push/single_thread_proxy.h"
#include "support/results.h"
#include "support/strings.h"

namespace corvel {

class CLongNetWork;
struct LookupJob;

// One registration of RegMsgRange: pushes whose identifier lies in
// [first, last] go to hwnd.
struct MsgRange {
  platform::WindowHandle hwnd;
  std::uint32_t first;
  std::uint32_t last;
};

// A finished lookup on its way to the manager's window with
// WM_LONGNET_LOOKUP; the receiver frees it and the body with
// FreeLookupResult. `generation` tells which lookup it answers.
struct LookupResult {
  std::int32_t status;  // TransferResult::kOk with a body; else a TransferResult or HTTP status
  char* body;           // heap copy of the response body, or null
  std::int32_t length;
  std::uint32_t generation;
};
void FreeLookupResult(LookupResult* result);

// The push channel's controller: finds the message server for the user with
// one HTTP lookup, keeps a connection worker on it, relays each frame's
// identifier to the host windows registered for it, and after a lost
// connection looks up again after a delay drawn from the tick count.
//
// All of its work runs on the thread that owns its message-only window (the
// thread of the first CreateConnection that starts a lookup); lookups and
// the worker run on threads of their own and report by posted messages.
// The host calls it on that one thread. Only GetSid may be called from any
// thread.
class CLongNetMgr {
 public:
  CLongNetMgr();
  CLongNetMgr(const CLongNetMgr&) = delete;
  CLongNetMgr& operator=(const CLongNetMgr&) = delete;
  // Stops the worker and the lookup in flight without waiting for either,
  // then destroys the window (see CSingleThreadProxy). A lookup still
  // running finds no window and drops its result.
  ~CLongNetMgr();

  // First call: the four messages the window forwards are chosen,
  // PushResult::kDone. Later calls change nothing: kAlreadyDone. The window
  // is not created here.
  std::int32_t RegisterMessageIds();
  // CORVEL_TOKEN_UNCHANGED when `token` is the stored token (whole text,
  // case-sensitive) and the window is still there; otherwise stores it,
  // starts a lookup and returns CORVEL_LOOKUP_STARTED. A window that has
  // gone (its thread ended) takes the worker, which could no longer be
  // heard, with it, and a new one is made on the calling thread. Either way
  // a reconnection that was due is forgotten.
  std::int32_t UpdateToken(const CTString& token);
  // Starts one lookup of the stored token on the lookup thread and drops
  // the one before it: unsent if it still waits, stopped and unheard if
  // under way (see LookupRunner). A failed lookup is not retried.
  // PushResult::kDone.
  std::int32_t StartLookup();
  // Replaces the worker with one for ip:port and queues the handshake for
  // `sid`, which becomes the session identifier. PushResult::kDone.
  std::int32_t OpenConnection(const CTString& ip, const CTString& port, const CTString& sid);
  // Appends a range as given: no check, duplicates allowed. PushResult::kDone.
  std::int32_t AddMsgRange(platform::WindowHandle hwnd, std::uint32_t first, std::uint32_t last);
  // Stops and forgets the worker, clears the token, and cancels what would
  // reconnect: the reconnection timer and any lookup in flight, which is
  // stopped and its result dropped. PushResult::kDone.
  std::int32_t Disconnect();
  // The window's messages (see the source for each); the window procedure's
  // answer is always 0.
  std::intptr_t OnMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam,
                          bool& handled);
  // The window, created on the calling thread when there is none: its
  // handle, or null when it cannot be made.
  platform::WindowHandle EnsureWindow();
  // The lookup's completion, on the lookup's thread: posts the result to
  // the window named by the lookup, or drops it when that window is gone.
  static std::int32_t OnLookupDone(std::int32_t status, const char* body, std::int32_t length,
                                   void* context);

  // A copy of the session identifier of the last successful lookup (empty
  // before one). Safe from any thread.
  CTString GetSid() const;

  // For tests: the window, the stored token and the number of ranges.
  platform::WindowHandle window() const { return proxy_.window(); }
  const CTString& token() const { return token_; }
  std::size_t range_count() const { return ranges_.size(); }

 private:
  // A lookup the host asked for (a new token) is tried once, and so is the
  // connection it leads to; one the reconnection timer started, and its
  // connection, are tried again after the same delay until the channel is
  // back or the host stops it.
  void BeginLookup(bool reconnecting);
  // Sets the one-shot reconnection timer to the tick count modulo the
  // reconnection window.
  void ArmReconnect();
  bool WindowGone();
  void OnLoss();
  void OnAttemptFailed();
  void OnFrame(std::intptr_t lParam);
  void OnLookup(std::intptr_t lParam);
  void StopWorker();

  CSingleThreadProxy<CLongNetMgr> proxy_;
  mutable std::mutex sid_lock_;  // the upload reads sid_ from other threads
  CTString sid_;
  CTString token_;
  std::int32_t ids_registered_ = 0;
  std::vector<MsgRange> ranges_;
  CLongNetWork* worker_ = nullptr;
  bool worker_loss_taken_ = false;  // the worker's loss has armed the timer
  bool worker_reconnects_ = false;  // the worker brings a lost channel back
  std::int32_t reconnect_pending_ = 0;
  std::uint32_t lookup_generation_ = 0;  // of the lookup whose result counts
  bool lookup_reconnects_ = false;       // that lookup was started by the timer
  LookupRunner lookups_;
};

// What CreateConnection does on `manager`: registers the message
// identifiers, canonicalises the token with NormalizeUserToken and hands it
// to UpdateToken: CORVEL_LOOKUP_STARTED when a lookup was started,
// CORVEL_TOKEN_UNCHANGED when nothing was done (same token, or a null one).
std::int32_t CreateConnectionOn(CLongNetMgr& manager, const WChar* userToken);

// The process's one manager, built at load and destroyed at unload.
CLongNetMgr& PushManager();

// The session identifier that uploads send as sid= (empty when none).
CTString GetPushSid();

}  // namespace corvel

#endif  // CORVEL_PUSH_LONG_NET_MGR_H_
