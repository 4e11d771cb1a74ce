// Exports of the push channel: each calls the process's one manager on the
// host's thread, which must be the thread that owns the manager's window.
#include "corvel/corvel.h"
#include "exports/guarded.h"
#include "push/long_net_mgr.h"

extern "C" {

// 0 when a lookup was started, 1 when nothing was done: the canonical token
// is the one held already, or the token is null.
int32_t CORVEL_CALL CreateConnection(const CorvelWChar* userToken) {
  return corvel::Guarded<int32_t>(CORVEL_TOKEN_UNCHANGED, [&] {
    return corvel::CreateConnectionOn(corvel::PushManager(), userToken);
  });
}

int32_t CORVEL_CALL DisConnection(void) {
  return corvel::Guarded<int32_t>(0, [] {
    corvel::PushManager().Disconnect();
    return 0;
  });
}

int32_t CORVEL_CALL RegMsgRange(CorvelWindow window, uint32_t firstId, uint32_t lastId) {
  return corvel::Guarded<int32_t>(0, [&] {
    corvel::PushManager().AddMsgRange(window, firstId, lastId);
    return 0;
  });
}

}  // extern "C"
