#include "cloud/switches.h"

#include <algorithm>
#include <string>

#include "cloud/data_api_call.h"
#include "cloud/identity_blob.h"
#include "cloud/host_records.h"
#include "support/strings.h"
#include "support/results.h"

namespace corvel {

std::int32_t RunSwitchRequest(CIncrementRequest& request, const WString& query, bool useHttps) {
  return SendDataRequest(request, query, useHttps, DataApiSend{});
}

namespace {

void FillSwitch(NetAppStatus2& record, std::string_view key, std::string_view value) {
  // Cut to the field, terminator included.
  CopyToField(AnsiToWide(std::string(key)), record.name, CORVEL_TEXT_CHARS);
  record.status = ParseLeadingInt(std::string(value).c_str());
}

std::int32_t ReadSwitches(const WString& appId, const WString& canonicalToken,
                          NetAppStatus2** records, std::int32_t* count, bool useHttps,
                          std::size_t heldAlongside) {
  return RunSignedRequests(
      canonicalToken, useHttps, kSettingsRetry, [&](CIncrementRequest& request, bool https) {
        EnsureIdentityBlob();
        const WString query =
            SignedQuery(request, kSwitchArea, CORVEL_W("get"), canonicalToken, appId) +
            IdentityBlob();
        const std::int32_t result = RunSwitchRequest(request, query, https);
        if (result != CORVEL_OK) return result;
        return ParseFlatList(request, records, count, FillSwitch, heldAlongside) ==
                       HelperResult::kOk
                   ? CORVEL_OK
                   : CORVEL_ERR_ANSWER;
      });
}

}  // namespace

std::int32_t ParseSwitchList(const CIncrementRequest& request, NetAppStatus2** records,
                             std::int32_t* count) {
  return ParseFlatList(request, records, count, FillSwitch);
}

std::int32_t SetAppSwitch(const WString& appId, const WString& canonicalToken,
                          std::int32_t status, bool useHttps) {
  return RunSignedRequests(
      canonicalToken, useHttps, kSettingsRetry, [&](CIncrementRequest& request, bool https) {
        EnsureIdentityBlob();
        WString query = SignedQuery(request, kSwitchArea, CORVEL_W("set"), canonicalToken, appId);
        query += CORVEL_W("&status=");
        query += DecimalToWide(status);
        query += IdentityBlob();
        return RunSwitchRequest(request, query, https);
      });
}

std::int32_t GetAppSwitches(const WString& appId, const WString& canonicalToken,
                            NetAppStatus2** records, std::int32_t* count, bool useHttps) {
  return ReadSwitches(appId, canonicalToken, records, count, useHttps, 0);
}

std::int32_t GetAppStatuses(const WString& appId, const WString& canonicalToken,
                            NetAppStatus** statuses, std::int32_t* count, bool useHttps) {
  // Without a place for the array the list is not read (and the result is
  // CORVEL_ERR_ANSWER), just as for the long records.
  // Both arrays are held at once while the short one is filled, so the
  // handout bound counts both.
  NetAppStatus2* full = nullptr;
  const std::int32_t result =
      ReadSwitches(appId, canonicalToken, statuses != nullptr ? &full : nullptr, count, useHttps,
                   sizeof(NetAppStatus));
  if (result != CORVEL_OK || count == nullptr || *count <= 0) {
    ReleaseRecordArray(full);
    return result;
  }
  NetAppStatus* list = AllocateRecords<NetAppStatus>(*count);
  if (list == nullptr) {
    ReleaseRecordArray(full);
    *count = 0;
    return CORVEL_ERR_ANSWER;
  }
  for (std::int32_t i = 0; i < *count; ++i) {
    list[i].enabled = full[i].status != 0 ? 1 : 0;
    // Both fields are terminated and zero-filled beyond the text.
    std::copy(full[i].name, full[i].name + CORVEL_TEXT_CHARS, list[i].name);
  }
  ReleaseRecordArray(full);
  *statuses = list;
  return result;
}

}  // namespace corvel
