#include "cloud/download.h"

#include <algorithm>

#include "cloud/data_api_call.h"
#include "cloud/record_stream.h"
#include "cloud/host_records.h"
#include "support/results.h"
#include "support/strings.h"

namespace corvel {
namespace {

// The units the answer holds, handed out with the version they reach.
std::int32_t ReadUnits(const CIncrementRequest& request, NetSessionData** records,
                       std::int32_t* count, NetSvReturnInfo** info) {
  if (records == nullptr || count == nullptr) return CORVEL_ERR_ANSWER;
  if (ParseRecordStream(request, records, count) != HelperResult::kOk) return CORVEL_ERR_ANSWER;
  if (info == nullptr) return CORVEL_OK;
  NetSvReturnInfo* reached = NewSvReturnInfo();
  if (reached == nullptr) {
    ReleaseSessionData(*records, *count);
    *records = nullptr;
    *count = 0;
    return CORVEL_ERR_ANSWER;
  }
  if (*count > 0) {
    // Bounded by the field on both sides, terminator included.
    const WChar* version = (*records)[*count - 1].version;
    const WChar* end = std::find(version, version + CORVEL_TEXT_CHARS - 1, WChar{0});
    std::copy(version, end, reached->version);
  }
  *info = reached;
  return CORVEL_OK;
}

}  // namespace

std::int32_t GetData(const WString& appId, const WString& canonicalToken, bool useHttps,
                     const WString& currentVersion, const WString& targetVersion,
                     NetSessionData** records, std::int32_t* count, NetSvReturnInfo** info) {
  return RunSignedRequests(
      canonicalToken, useHttps, kDataUnitRetry, [&](CIncrementRequest& request, bool https) {
        const std::int32_t vt = NextVt();
        WString query =
            SignedQuery(request, CORVEL_W("increment"), CORVEL_W("dataGet"), canonicalToken, appId);
        query += CORVEL_W("&current_version=");
        query += currentVersion;
        query += CORVEL_W("&target_version=");
        query += targetVersion;
        query += CORVEL_W("&vt=");
        query += DecimalToWide(vt);
        DataApiSend send;
        send.vt = vt;
        const std::int32_t result = SendDataRequest(request, query, https, send);
        if (result != CORVEL_OK) return result;
        return ReadUnits(request, records, count, info);
      });
}

}  // namespace corvel
