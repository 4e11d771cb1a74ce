#include "cloud/app_strings.h"

#include <string>
#include <string_view>

#include "cloud/request_protocol.h"
#include "cloud/switches.h"
#include "exports/records.h"
#include "support/results.h"
#include "support/strings.h"

namespace corvel {
namespace {

constexpr std::int32_t kRetriesUsedUp = CORVEL_ERR_ANSWER;

}  // namespace

std::int32_t ParseStringList(const CIncrementRequest& request, NetAppString** strings,
                             std::int32_t* count) {
  if (strings == nullptr || count == nullptr) return HelperResult::kFailed;
  const char* body = request.body.get();
  const std::int32_t pieces = CountFlatMembers(body, request.bodyLength);
  if (pieces == kNotFlatObject) return HelperResult::kFailed;
  NetAppString* list = AllocateRecords<NetAppString>(pieces);
  if (list == nullptr) {
    *strings = nullptr;
    *count = 0;
    return HelperResult::kFailed;
  }
  const bool readable = ReadFlatMembers(
      body, request.bodyLength, [list](std::size_t i, std::string_view key, std::string_view value) {
        // Cut to the fields, terminators included.
        CopyToField(AnsiToWide(std::string(key)), list[i].name, CORVEL_TEXT_CHARS);
        CopyToField(AnsiToWide(std::string(value)), list[i].value, CORVEL_TEXT_CHARS);
      });
  if (!readable) {
    ReleaseRecordArray(list);
    *strings = nullptr;
    *count = 0;
    return HelperResult::kFailed;
  }
  *strings = list;
  *count = pieces;
  return HelperResult::kOk;
}

std::int32_t SetAppString(const WString& appId, const WString& canonicalToken,
                          const WString& value, const WString& digest, bool useHttps) {
  return RunWithStampRetry(
      [&](CIncrementRequest& request) {
        ComputeSign(request, canonicalToken);
        WString query = SwitchQuery(request, CORVEL_W("set"), canonicalToken, appId);
        query += CORVEL_W("&status=");
        query += value;
        query += CORVEL_W("&md5=");
        query += digest;
        return RunSwitchRequest(request, query, useHttps);
      },
      kRetriesUsedUp);
}

std::int32_t GetAppStrings(const WString& appId, const WString& canonicalToken,
                           NetAppString** strings, std::int32_t* count, bool useHttps) {
  return RunWithStampRetry(
      [&](CIncrementRequest& request) {
        ComputeSign(request, canonicalToken);
        const WString query = SwitchQuery(request, CORVEL_W("get"), canonicalToken, appId);
        const std::int32_t result = RunSwitchRequest(request, query, useHttps);
        if (result != CORVEL_OK) return result;
        return ParseStringList(request, strings, count) == HelperResult::kOk ? CORVEL_OK
                                                                             : CORVEL_ERR_ANSWER;
      },
      kRetriesUsedUp);
}

}  // namespace corvel
