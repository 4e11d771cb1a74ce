#include "cloud/data_api_call.h"

#include "http/permission_gate.h"
#include "support/strings.h"

namespace corvel {
namespace {

// What the vt the server echoes is expected to be; nothing depends on it.
constexpr std::int32_t kVtOffset = 0x168;

}  // namespace

DataApiTransfer::DataApiTransfer(const WString& url, CIncrementRequest& request)
    : slot_(&request),
      transfer_(NetPermitRequest{url, NetPermitRequest::kCategoryDataApi,
                                 NetPermitRequest::kFallbackPermit, 0}) {
  transfer_.SetUrl(url.c_str(), NetResponseCallback, &slot_);
}

WString SignedQuery(const CIncrementRequest& request, const WChar* area, const WString& method,
                    const WString& canonicalToken, const WString& appId) {
  WString query = CORVEL_W("a=");
  query += area;
  query += CORVEL_W("&m=");
  query += method;
  query += CORVEL_W("&stamp=");
  query += request.stamp;
  query += CORVEL_W("&sign=");
  query += AnsiToWide(request.sign);
  query += CORVEL_W("&qt=");
  query += canonicalToken;
  query += CORVEL_W("&app=");
  query += appId;
  return query;
}

std::int32_t SendDataRequest(CIncrementRequest& request, const WString& query, bool useHttps,
                             const DataApiSend& send) {
  const WString url = DataApiEndpoint(useHttps) + query;
  DataApiTransfer data_transfer(url, request);
  CLumHttpTransfer& transfer = data_transfer.transfer();
  transfer.AddResponseHeaderName("API-RESULT");
  transfer.AddResponseHeaderName("API-VERIFY");
  if (send.vt) transfer.AddResponseHeaderName("vt");
  // The body is the host's and outlives the run: no copy of a large unit.
  if (send.body != nullptr) transfer.LendPostData(send.body, send.bodyLength);
  if (!send.extData.empty()) transfer.AddRequestHeader("Ext-Data", send.extData.c_str());
  if (!transfer.Run()) return CORVEL_ERR_TRANSFER;
  return VerifyResponse(request, transfer, send.vt ? *send.vt + kVtOffset : 0);
}

}  // namespace corvel
