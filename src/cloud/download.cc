#include "cloud/download.h"

#include <algorithm>
#include <string>

#include "cloud/record_stream.h"
#include "cloud/request_protocol.h"
#include "exports/records.h"
#include "http/http_transfer.h"
#include "support/results.h"
#include "support/strings.h"

namespace corvel {
namespace {

constexpr std::int32_t kVtOffset = 0x168;

WString DownloadQuery(const CIncrementRequest& request, const WString& appId,
                      const WString& canonicalToken, const WString& currentVersion,
                      const WString& targetVersion, std::int32_t vt) {
  // A growing string rather than a fixed buffer: long identifiers or versions
  // make a long URL, which the transfer refuses if it cannot carry it.
  WString query = CORVEL_W("a=increment&m=dataGet&stamp=");
  query += request.stamp;
  query += CORVEL_W("&sign=");
  query += AnsiToWide(request.sign);
  query += CORVEL_W("&qt=");
  query += canonicalToken;
  query += CORVEL_W("&app=");
  query += appId;
  query += CORVEL_W("&current_version=");
  query += currentVersion;
  query += CORVEL_W("&target_version=");
  query += targetVersion;
  query += CORVEL_W("&vt=");
  query += DecimalToWide(vt);
  return query;
}

std::int32_t GetDataOnce(CIncrementRequest& request, const WString& appId,
                         const WString& canonicalToken, bool useHttps,
                         const WString& currentVersion, const WString& targetVersion,
                         NetSessionData** records, std::int32_t* count, NetSvReturnInfo** info) {
  const std::int32_t vt = NextVt();
  ComputeSign(request, canonicalToken);
  const WString url = DataApiEndpoint(useHttps) +
                      DownloadQuery(request, appId, canonicalToken, currentVersion, targetVersion, vt);

  CIncrementRequest* slot = &request;
  CLumHttpTransfer transfer(
      NetPermitRequest{url, NetPermitRequest::kCategoryDataApi, NetPermitRequest::kFallbackPermit, 0});
  PrepareDataTransfer(transfer, url, &slot, /*watchVt=*/true);
  if (!transfer.Run()) return CORVEL_ERR_TRANSFER;

  const std::int32_t result = VerifyResponse(request, transfer, vt + kVtOffset);
  if (result != CORVEL_OK) return result;

  if (records == nullptr || count == nullptr) return CORVEL_ERR_ANSWER;
  if (ParseRecordStream(request, records, count) != HelperResult::kOk) return CORVEL_ERR_ANSWER;
  if (info != nullptr) {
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
  }
  return CORVEL_OK;
}

}  // namespace

std::int32_t GetData(const WString& appId, const WString& canonicalToken, bool useHttps,
                     const WString& currentVersion, const WString& targetVersion,
                     NetSessionData** records, std::int32_t* count, NetSvReturnInfo** info) {
  const auto run = [&](bool https) {
    return RunWithStampRetry(
        [&](CIncrementRequest& request) {
          return GetDataOnce(request, appId, canonicalToken, https, currentVersion, targetVersion,
                             records, count, info);
        },
        /*exhausted=*/CORVEL_ERR_TRANSFER);
  };
  const std::int32_t result = run(useHttps);
  // A server error over plain HTTP is asked again over HTTPS, once.
  if (result == ServerCode::kServerError && !useHttps) return run(true);
  return result;
}

}  // namespace corvel
