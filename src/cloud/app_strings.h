#ifndef CORVEL_CLOUD_APP_STRINGS_H_
#define CORVEL_CLOUD_APP_STRINGS_H_

#include <cstdint>

#include "cloud/request_context.h"
#include "corvel/corvel.h"
#include "platform/wide_string.h"

namespace corvel {

// The per-user strings of an app: named texts, kept on the server beside
// the switches. Unlike the switch requests these carry no identity blob.

// Stores `value` with the host's fingerprint `digest`; both go into the
// query exactly as passed (the host escapes them). Results as SetAppSwitch.
std::int32_t SetAppString(const WString& appId, const WString& canonicalToken,
                          const WString& value, const WString& digest, bool useHttps);

// Reads the app's strings: CORVEL_OK with *strings and *count set; otherwise as
// GetAppSwitches, outputs included.
std::int32_t GetAppStrings(const WString& appId, const WString& canonicalToken,
                           NetAppString** strings, std::int32_t* count, bool useHttps);

// Turns the request's body into string records, names and values as text:
// HelperResult::kOk, or kFailed as ParseSwitchList.
std::int32_t ParseStringList(const CIncrementRequest& request, NetAppString** strings,
                             std::int32_t* count);

}  // namespace corvel

#endif  // CORVEL_CLOUD_APP_STRINGS_H_
