// The exported functions. Each body runs inside one catch-all: nothing thrown
// in the library, std::bad_alloc included, may reach the host.
#include "corvel/corvel.h"
#include "exports/call_frame.h"
#include "cloud/download.h"
#include "cloud/upload.h"
#include "cloud/user_key.h"
#include "exports/guarded.h"
#include "cloud/host_records.h"
#include "push/long_net_mgr.h"

using corvel::Guarded;

extern "C" {

NetSessionData* CORVEL_CALL AllocNetSessionData(int32_t dataLength) {
  return Guarded<NetSessionData*>(nullptr, [&] { return corvel::NewSessionData(dataLength); });
}

int32_t CORVEL_CALL FreeNetSessionData(NetSessionData* records, int32_t count) {
  return Guarded(CORVEL_NOTHING_RELEASED,
                 [&] { return corvel::ReleaseSessionData(records, count); });
}

int32_t CORVEL_CALL FreeNetSvReturnInfo(NetSvReturnInfo* info) {
  return Guarded(CORVEL_NOTHING_RELEASED, [&] { return corvel::ReleaseSvReturnInfo(info); });
}

int32_t CORVEL_CALL FreeNetAppStatus(void* array) {
  return Guarded(CORVEL_RELEASED, [&] { return corvel::ReleaseRecordArray(array); });
}

int32_t CORVEL_CALL FreeNetAppStatus2(void* array) { return FreeNetAppStatus(array); }

int32_t CORVEL_CALL FreeNetAppStatus3(void* array) { return FreeNetAppStatus(array); }

int32_t CORVEL_CALL IncrementDataGetW(const CorvelWChar* appId, const CorvelWChar* userToken,
                                      int32_t useHttps, const CorvelWChar* currentVersion,
                                      const CorvelWChar* targetVersion, NetSessionData** records,
                                      int32_t* count, NetSvReturnInfo** info) {
  return Guarded(CORVEL_ERR_ANSWER, [&] {
    return corvel::RunDataCall(
        /*refreshHostName=*/true, appId, userToken, CORVEL_ERR_ANSWER,
        [&](const corvel::WString& app, const corvel::WString& token) {
          return corvel::GetData(app, token, useHttps != 0,
                                 currentVersion != nullptr ? currentVersion : CORVEL_W(""),
                                 targetVersion != nullptr ? targetVersion : CORVEL_W(""),
                                 records, count, info);
        });
  });
}

int32_t CORVEL_CALL IncrementDataUploadW(const CorvelWChar* appId, const CorvelWChar* userToken,
                                         int32_t useHttps, const NetSessionData* data,
                                         NetSvReturnInfo** info) {
  return Guarded(CORVEL_ERR_TRANSFER, [&] {
    return corvel::RunDataCall(
        /*refreshHostName=*/true, appId, userToken, CORVEL_ERR_TRANSFER,
        [&](const corvel::WString& app, const corvel::WString& token) {
          return corvel::UploadData(app, token, useHttps != 0, data, info, corvel::GetPushSid);
        });
  });
}

int32_t CORVEL_CALL GetUserKey(const CorvelWChar* userToken, char* buffer, int32_t capacity) {
  return Guarded(CORVEL_KEY_FAILED,
                 [&] { return corvel::GetProtectedUserKey(userToken, buffer, capacity); });
}

}  // extern "C"
