#ifndef CORVEL_CLOUD_DOWNLOAD_H_
#define CORVEL_CLOUD_DOWNLOAD_H_

#include <cstdint>

#include "cloud/request_context.h"
#include "corvel/corvel.h"
#include "platform/wide_string.h"

namespace corvel {

// Fetches the app's units between two versions: CORVEL_OK with *records
// (null when there are none), *count and, when `info` is not null, *info
// set; otherwise a failure code, and the outputs are left alone (but after
// an unreadable record stream, which nulls *records and *count).
std::int32_t GetData(const WString& appId, const WString& canonicalToken, bool useHttps,
                     const WString& currentVersion, const WString& targetVersion,
                     NetSessionData** records, std::int32_t* count, NetSvReturnInfo** info);

}  // namespace corvel

#endif  // CORVEL_CLOUD_DOWNLOAD_H_
