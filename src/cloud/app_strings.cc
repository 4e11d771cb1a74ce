#include "cloud/app_strings.h"

#include <string>
#include <string_view>

#include "cloud/data_api_call.h"
#include "cloud/switches.h"
#include "cloud/host_records.h"
#include "support/results.h"
#include "support/strings.h"

namespace corvel {
std::int32_t ParseStringList(const CIncrementRequest& request, NetAppString** strings,
                             std::int32_t* count) {
  return ParseFlatList(request, strings, count,
                       [](NetAppString& record, std::string_view key, std::string_view value) {
                         // Cut to the fields, terminators included.
                         CopyToField(AnsiToWide(std::string(key)), record.name, CORVEL_TEXT_CHARS);
                         CopyToField(AnsiToWide(std::string(value)), record.value,
                                     CORVEL_TEXT_CHARS);
                       });
}

std::int32_t SetAppString(const WString& appId, const WString& canonicalToken,
                          const WString& value, const WString& digest, bool useHttps) {
  return RunSignedRequests(
      canonicalToken, useHttps, kSettingsRetry, [&](CIncrementRequest& request, bool https) {
        WString query = SignedQuery(request, kSwitchArea, CORVEL_W("set"), canonicalToken, appId);
        query += CORVEL_W("&status=");
        query += value;
        query += CORVEL_W("&md5=");
        query += digest;
        return RunSwitchRequest(request, query, https);
      });
}

std::int32_t GetAppStrings(const WString& appId, const WString& canonicalToken,
                           NetAppString** strings, std::int32_t* count, bool useHttps) {
  return RunSignedRequests(
      canonicalToken, useHttps, kSettingsRetry, [&](CIncrementRequest& request, bool https) {
        const WString query =
            SignedQuery(request, kSwitchArea, CORVEL_W("get"), canonicalToken, appId);
        const std::int32_t result = RunSwitchRequest(request, query, https);
        if (result != CORVEL_OK) return result;
        return ParseStringList(request, strings, count) == HelperResult::kOk ? CORVEL_OK
                                                                             : CORVEL_ERR_ANSWER;
      });
}

}  // namespace corvel
