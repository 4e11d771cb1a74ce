// Exports of the push channel.
#include "corvel/corvel.h"

// The operations below arrive with later work. Until then each reports that
// no exchange took place and leaves every output untouched.

extern "C" {

// Nothing is started: the result that says so.
int32_t CORVEL_CALL CreateConnection(const CorvelWChar*) { return CORVEL_TOKEN_UNCHANGED; }

int32_t CORVEL_CALL DisConnection(void) { return 0; }

int32_t CORVEL_CALL RegMsgRange(CorvelWindow, uint32_t, uint32_t) { return 0; }


}  // extern "C"
