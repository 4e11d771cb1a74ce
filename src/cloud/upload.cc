#include "cloud/upload.h"

#include <algorithm>
#include <string>

#include "cloud/data_api_call.h"
#include "cloud/host_records.h"
#include "support/md5.h"
#include "support/json_text.h"
#include "support/results.h"

namespace corvel {
namespace {

// A fixed text field of the unit up to its terminator, never past its end.
template <std::size_t N>
WString FieldText(const WChar (&field)[N]) {
  return WString(field, std::find(field, field + N, WChar{0}));
}

// The version the server reached, handed out when the host asked for it.
std::int32_t ReadReachedVersion(const CIncrementRequest& request, std::int32_t result,
                                NetSvReturnInfo** info) {
  std::string version;
  if (ExtractJsonValue(BodyText(request), "version", version) != HelperResult::kOk) {
    return CORVEL_ERR_ANSWER;
  }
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

WString UploadQuery(const CIncrementRequest& request, const NetSessionData& unit,
                    const WString& appId, const WString& canonicalToken, const std::string& md5,
                    std::int32_t vt) {
  // The other values go out as the host gave them.
  WString query = SignedQuery(request, CORVEL_W("increment"),
                              unit.fullData != 0 ? CORVEL_W("dataUpload") : CORVEL_W("dataAdd"),
                              canonicalToken, appId);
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
  return RunSignedRequests(
      canonicalToken, useHttps, kDataUnitRetry, [&](CIncrementRequest& request, bool https) {
        const std::int32_t vt = NextVt();
        const std::string md5 =
            CMd5(unit->data, static_cast<std::size_t>(unit->dataLength)).HexDigest();
        WString query = UploadQuery(request, *unit, appId, canonicalToken, md5, vt);
        const CTString sid = sessionId != nullptr ? sessionId() : CTString();
        if (!sid.empty()) {
          query += CORVEL_W("&sid=");
          query += sid.text();
        }
        DataApiSend send;
        send.body = unit->data;
        send.bodyLength = static_cast<std::uint32_t>(unit->dataLength);
        send.extData = ExtDataHeader(*unit, StoredHostName());
        send.vt = vt;
        const std::int32_t result = SendDataRequest(request, query, https, send);
        if (result != CORVEL_OK && result != CORVEL_SERVER_ACCEPTED) return result;
        return ReadReachedVersion(request, result, info);
      });
}

}  // namespace corvel
