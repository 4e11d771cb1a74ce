#include "cloud/upload.h"

#include <algorithm>
#include <string>

#include "cloud/request_protocol.h"
#include "exports/records.h"
#include "http/http_transfer.h"
#include "support/md5.h"
#include "support/results.h"

namespace corvel {
namespace {

constexpr std::int32_t kVtOffset = 0x168;

// A fixed text field of the unit up to its terminator, never past its end.
template <std::size_t N>
WString FieldText(const WChar (&field)[N]) {
  return WString(field, std::find(field, field + N, WChar{0}));
}

std::int32_t UploadOnce(CIncrementRequest& request, const WString& appId,
                        const WString& canonicalToken, bool useHttps, const NetSessionData& unit,
                        NetSvReturnInfo** info, SessionIdSource sessionId) {
  const std::int32_t vt = NextVt();
  const std::string md5 = CMd5(unit.data, static_cast<std::size_t>(unit.dataLength)).HexDigest();
  ComputeSign(request, canonicalToken);

  // A growing string rather than a fixed buffer: long identifiers or versions
  // make a long URL, which the transfer refuses if it cannot carry it.
  WString url = DataApiEndpoint(useHttps) +
                UploadQuery(unit, request.stamp, request.sign, appId, canonicalToken, md5, vt);
  const CTString sid = sessionId != nullptr ? sessionId() : CTString();
  if (!sid.empty()) {
    url += CORVEL_W("&sid=");
    url += sid.text();
  }

  CIncrementRequest* slot = &request;
  CLumHttpTransfer transfer(
      NetPermitRequest{url, NetPermitRequest::kCategoryDataApi, NetPermitRequest::kFallbackPermit, 0});
  PrepareDataTransfer(transfer, url, &slot, /*watchVt=*/true);
  // The unit is the host's and outlives the run: no copy of a large body.
  transfer.LendPostData(unit.data, static_cast<std::uint32_t>(unit.dataLength));
  transfer.AddRequestHeader("Ext-Data", ExtDataHeader(unit, StoredHostName()).c_str());
  if (!transfer.Run()) return CORVEL_ERR_TRANSFER;

  const std::int32_t result = VerifyResponse(request, transfer, vt + kVtOffset);
  if (result != CORVEL_OK && result != ServerCode::kAccepted) return result;

  std::string version;
  const std::string body(request.body.get() != nullptr ? request.body.get() : "",
                         static_cast<std::size_t>(request.bodyLength));
  if (ExtractJsonValue(body, "version", version) != HelperResult::kOk) return CORVEL_ERR_ANSWER;
  // Nobody to hand a record to: nothing is made, so nothing can leak.
  if (info == nullptr) return result;
  NetSvReturnInfo* reached = NewSvReturnInfo();
  if (reached == nullptr) return CORVEL_ERR_ANSWER;
  // A version longer than the field is cut to it.
  CopyToField(AnsiToWide(version), reached->version, CORVEL_TEXT_CHARS);
  *info = reached;
  return result;
}

}  // namespace

WString UploadQuery(const NetSessionData& unit, const WString& stamp, const std::string& sign,
                    const WString& appId, const WString& canonicalToken, const std::string& md5,
                    std::int32_t vt) {
  // Nothing is escaped here: the token is already canonical, and the other
  // values go out as the host gave them.
  WString query = CORVEL_W("a=increment&m=");
  query += unit.fullData != 0 ? CORVEL_W("dataUpload") : CORVEL_W("dataAdd");
  query += CORVEL_W("&stamp=");
  query += stamp;
  query += CORVEL_W("&sign=");
  query += AnsiToWide(sign);
  query += CORVEL_W("&qt=");
  query += canonicalToken;
  query += CORVEL_W("&app=");
  query += appId;
  query += CORVEL_W("&src=1&current_version=");
  query += FieldText(unit.version);
  if (unit.fullData != 0 && unit.force != 0) query += CORVEL_W("&force=1");
  query += CORVEL_W("&md5=");
  query += AnsiToWide(md5);
  query += unit.supply != 0 ? CORVEL_W("&supply=1") : CORVEL_W("&supply=0");
  query += CORVEL_W("&vt=");
  query += DecimalToWide(vt);
  return query;
}

std::string ExtDataHeader(const NetSessionData& unit, const std::string& hostName) {
  std::string value = " upload_by=";
  value += hostName;
  const WString extra = FieldText(unit.extData);
  if (!extra.empty()) {
    value += ';';
    value += WideToAnsi(extra);
  }
  // A line break would end the header and start another one of the host's
  // choosing; each becomes a blank, so the header stays one line.
  std::replace(value.begin(), value.end(), '\r', ' ');
  std::replace(value.begin(), value.end(), '\n', ' ');
  return value;
}

std::int32_t UploadData(const WString& appId, const WString& canonicalToken, bool useHttps,
                        const NetSessionData* unit, NetSvReturnInfo** info,
                        SessionIdSource sessionId) {
  if (unit == nullptr) return CORVEL_ERR_TRANSFER;
  if (unit->data == nullptr || unit->dataLength <= 0) return CORVEL_ERR_NO_DATA;
  const auto run = [&](bool https) {
    return RunWithStampRetry(
        [&](CIncrementRequest& request) {
          return UploadOnce(request, appId, canonicalToken, https, *unit, info, sessionId);
        },
        /*exhausted=*/CORVEL_ERR_TRANSFER);
  };
  const std::int32_t result = run(useHttps);
  // A server error over plain HTTP is sent again over HTTPS, once.
  if (result == ServerCode::kServerError && !useHttps) return run(true);
  return result;
}

}  // namespace corvel
