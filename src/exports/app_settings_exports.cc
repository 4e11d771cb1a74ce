// Exports of the per-user application switches and strings. Each body runs
// inside one catch-all: nothing thrown in the library reaches the host.
#include <cstdint>

#include "cloud/app_strings.h"
#include "exports/call_frame.h"
#include "cloud/switches.h"
#include "corvel/corvel.h"
#include "exports/guarded.h"

namespace {

using corvel::WString;

// A flag travels in a 32-bit slot of which only the low byte counts.
bool FlagSet(CorvelBool flag) { return static_cast<std::uint8_t>(flag) != 0; }

// The call frame for the switch and string exports: the stamp gate, then
// `operation` with the app identifier and the canonical token. A null app
// identifier or token, or anything thrown, gives -2.
template <typename Operation>
int32_t RunSettingsCall(const CorvelWChar* appId, const CorvelWChar* userToken,
                        Operation&& operation) {
  return corvel::Guarded(CORVEL_ERR_ANSWER, [&] {
    return corvel::RunDataCall(/*refreshHostName=*/false, appId, userToken, CORVEL_ERR_ANSWER,
                               operation);
  });
}

}  // namespace

extern "C" {

int32_t CORVEL_CALL IncrementEnableApp(const CorvelWChar* appId, const CorvelWChar* userToken,
                                       CorvelBool enable, CorvelBool useHttps) {
  return RunSettingsCall(appId, userToken, [&](const WString& app, const WString& token) {
    return corvel::SetAppSwitch(app, token, FlagSet(enable) ? 1 : 0, FlagSet(useHttps));
  });
}

int32_t CORVEL_CALL IncrementEnableApp2(const CorvelWChar* appId, const CorvelWChar* userToken,
                                        int32_t status, CorvelBool useHttps) {
  return RunSettingsCall(appId, userToken, [&](const WString& app, const WString& token) {
    return corvel::SetAppSwitch(app, token, status, FlagSet(useHttps));
  });
}

int32_t CORVEL_CALL IncrementGetAppStat(const CorvelWChar* appId, const CorvelWChar* userToken,
                                        NetAppStatus** statuses, int32_t* count,
                                        CorvelBool useHttps) {
  return RunSettingsCall(appId, userToken, [&](const WString& app, const WString& token) {
    return corvel::GetAppStatuses(app, token, statuses, count, FlagSet(useHttps));
  });
}

int32_t CORVEL_CALL IncrementGetAppStat2(const CorvelWChar* appId, const CorvelWChar* userToken,
                                         NetAppStatus2** statuses, int32_t* count,
                                         CorvelBool useHttps) {
  return RunSettingsCall(appId, userToken, [&](const WString& app, const WString& token) {
    return corvel::GetAppSwitches(app, token, statuses, count, FlagSet(useHttps));
  });
}

int32_t CORVEL_CALL IncrementSetAppString(const CorvelWChar* appId, const CorvelWChar* userToken,
                                          const CorvelWChar* value, const CorvelWChar* digest,
                                          CorvelBool useHttps) {
  return RunSettingsCall(appId, userToken, [&](const WString& app, const WString& token) -> int32_t {
    // Sending an empty text in place of a missing one would overwrite the
    // stored string, so a null text is refused before anything is sent.
    if (value == nullptr || digest == nullptr) return CORVEL_ERR_ANSWER;
    return corvel::SetAppString(app, token, value, digest, FlagSet(useHttps));
  });
}

int32_t CORVEL_CALL IncrementGetAppString(const CorvelWChar* appId, const CorvelWChar* userToken,
                                          NetAppString** strings, int32_t* count,
                                          CorvelBool useHttps) {
  return RunSettingsCall(appId, userToken, [&](const WString& app, const WString& token) {
    return corvel::GetAppStrings(app, token, strings, count, FlagSet(useHttps));
  });
}

}  // extern "C"
