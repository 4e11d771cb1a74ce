#ifndef CORVEL_CLOUD_UPLOAD_H_
#define CORVEL_CLOUD_UPLOAD_H_

#include <cstdint>

#include "cloud/request_context.h"
#include "corvel/corvel.h"
#include "platform/wide_string.h"
#include "support/strings.h"

namespace corvel {

// Where an upload gets the push channel's session identifier, asked once
// per request (empty: none).
using SessionIdSource = CTString (*)();

// Sends one unit of the app's data: CORVEL_OK or CORVEL_SERVER_ACCEPTED with
// *info (when `info` is not null) set to a new record holding the server's
// version; otherwise a failure code or the server's result, and *info is
// left alone.
std::int32_t UploadData(const WString& appId, const WString& canonicalToken, bool useHttps,
                        const NetSessionData* unit, NetSvReturnInfo** info,
                        SessionIdSource sessionId);

// The query of one upload signed as `request` is, from "a=increment" to
// "&vt=". Fields of `unit` are read only up to their terminator or their end.
WString UploadQuery(const CIncrementRequest& request, const NetSessionData& unit,
                    const WString& appId, const WString& canonicalToken, const std::string& md5,
                    std::int32_t vt);

// The Ext-Data header value: " upload_by=" and the host name, then ";" and
// the unit's extData when it has any.
std::string ExtDataHeader(const NetSessionData& unit, const std::string& hostName);

}  // namespace corvel

#endif  // CORVEL_CLOUD_UPLOAD_H_
