// Exports of the per-user application switches and strings.
#include "corvel/corvel.h"

// The operations below arrive with later work. Until then each reports that
// no exchange took place and leaves every output untouched.

extern "C" {

int32_t CORVEL_CALL IncrementEnableApp(const CorvelWChar*, const CorvelWChar*, CorvelBool,
                                       CorvelBool) {
  return CORVEL_ERR_TRANSFER;
}

int32_t CORVEL_CALL IncrementEnableApp2(const CorvelWChar*, const CorvelWChar*, int32_t,
                                        CorvelBool) {
  return CORVEL_ERR_TRANSFER;
}

int32_t CORVEL_CALL IncrementGetAppStat(const CorvelWChar*, const CorvelWChar*, NetAppStatus**,
                                        int32_t*, CorvelBool) {
  return CORVEL_ERR_TRANSFER;
}

int32_t CORVEL_CALL IncrementGetAppStat2(const CorvelWChar*, const CorvelWChar*,
                                         NetAppStatus2**, int32_t*, CorvelBool) {
  return CORVEL_ERR_TRANSFER;
}

int32_t CORVEL_CALL IncrementSetAppString(const CorvelWChar*, const CorvelWChar*,
                                          const CorvelWChar*, const CorvelWChar*, CorvelBool) {
  return CORVEL_ERR_TRANSFER;
}

int32_t CORVEL_CALL IncrementGetAppString(const CorvelWChar*, const CorvelWChar*, NetAppString**,
                                          int32_t*, CorvelBool) {
  return CORVEL_ERR_TRANSFER;
}

}  // extern "C"
