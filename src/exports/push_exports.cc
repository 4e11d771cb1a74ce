// Exports of the push channel: each calls the process's one manager on the
// host's thread, which must be the thread that owns the manager's window.
#include "corvel/corvel.h"
#include "exports/guarded.h"
#include "push/long_net_mgr.h"

extern "C" {

int32_t CORVEL_CALL CreateConnection(const CorvelWChar* userToken) {
  return corvel::Guarded<int32_t>(CORVEL_TOKEN_UNCHANGED, [&] {
    return corvel::CreateConnectionOn(corvel::PushManager(), userToken);
  });
}

int32_t CORVEL_CALL DisConnection(void) {
  return corvel::Guarded<int32_t>(CORVEL_PUSH_DONE, [] {
    corvel::PushManager().Disconnect();
    return CORVEL_PUSH_DONE;
  });
}

int32_t CORVEL_CALL RegMsgRange(CorvelWindow window, uint32_t firstId, uint32_t lastId) {
  return corvel::Guarded<int32_t>(CORVEL_PUSH_DONE, [&] {
    corvel::PushManager().AddMsgRange(window, firstId, lastId);
    return CORVEL_PUSH_DONE;
  });
}

}  // extern "C"
