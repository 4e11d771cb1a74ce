#ifndef CORVEL_CLOUD_SWITCHES_H_
#define CORVEL_CLOUD_SWITCHES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "cloud/request_context.h"
#include "corvel/corvel.h"
#include "cloud/host_records.h"
#include "platform/wide_string.h"
#include "support/json_text.h"
#include "support/results.h"

namespace corvel {

// The per-user switches of an app: named integer values.

// Sends one status for the app: CORVEL_OK accepted and verified,
// CORVEL_ERR_TRANSFER no HTTP 200, CORVEL_ERR_ANSWER no API-RESULT, an
// unusable stamp renewal or a third one, CORVEL_ERR_VERIFY not verified, or
// the server's own code.
std::int32_t SetAppSwitch(const WString& appId, const WString& canonicalToken,
                          std::int32_t status, bool useHttps);

// Reads the app's switches: CORVEL_OK with *records and *count set, or the
// codes of SetAppSwitch (CORVEL_ERR_ANSWER also for an unreadable list, after
// which *records is null and *count 0). The outputs are left alone on every
// other result; with either of them null the request is still sent and a
// success gives CORVEL_ERR_ANSWER.
std::int32_t GetAppSwitches(const WString& appId, const WString& canonicalToken,
                            NetAppStatus2** records, std::int32_t* count, bool useHttps);

// GetAppSwitches for the short records (enabled when the status is not 0).
// *statuses is written only on CORVEL_OK; *count as GetAppSwitches writes it.
std::int32_t GetAppStatuses(const WString& appId, const WString& canonicalToken,
                            NetAppStatus** statuses, std::int32_t* count, bool useHttps);

// Turns the request's body into switch records: HelperResult::kOk, or
// kFailed with *records null and *count 0 (kFailed and nothing written when
// the body is no flat object or a pointer is null).
std::int32_t ParseSwitchList(const CIncrementRequest& request, NetAppStatus2** records,
                             std::int32_t* count);

// What the switch and string operations share.

// The area of their queries, "a=switch".
inline constexpr WChar kSwitchArea[] = CORVEL_W("switch");

// One request with `query` to the data API over HTTPS or plain HTTP, with no
// body: SendDataRequest's result.
std::int32_t RunSwitchRequest(CIncrementRequest& request, const WString& query, bool useHttps);

// Turns the request's body, a flat object, into an array of host records,
// one a member, each filled by `fill(record, key, value)`: HelperResult::kOk
// with *records and *count set, or kFailed with *records null and *count 0
// (kFailed and nothing written when the body is no flat object or a pointer
// is null).
// A list whose array, with `heldAlongside` bytes a record more held by the
// caller at the same time, would pass the handout bound is refused as
// unreadable (kFailed, *records null and *count 0) before anything is
// allocated.
template <typename Record, typename Fill>
std::int32_t ParseFlatList(const CIncrementRequest& request, Record** records,
                           std::int32_t* count, Fill fill, std::size_t heldAlongside = 0) {
  if (records == nullptr || count == nullptr) return HelperResult::kFailed;
  const char* body = request.body.get();
  const std::int32_t pieces = CountFlatMembers(body, request.bodyLength);
  if (pieces == kNotFlatObject) return HelperResult::kFailed;
  Record* list = nullptr;
  bool readable = false;
  // Every member is checked before the host's array is taken, so that an
  // unreadable list costs no array at all.
  if (WithinHandoutBound(pieces, sizeof(Record) + heldAlongside) &&
      FlatMembersReadable(body, request.bodyLength)) {
    list = AllocateRecords<Record>(pieces);
    try {
      readable = list != nullptr &&
                 ReadFlatMembers(
                     body, request.bodyLength,
                     [list, &fill](std::size_t i, std::string_view key, std::string_view value) {
                       fill(list[i], key, value);
                     });
    } catch (...) {
      // Memory ran out while filling: the array must not stay behind.
      readable = false;
    }
  }
  if (!readable) {
    ReleaseRecordArray(list);
    *records = nullptr;
    *count = 0;
    return HelperResult::kFailed;
  }
  *records = list;
  *count = pieces;
  return HelperResult::kOk;
}

}  // namespace corvel

#endif  // CORVEL_CLOUD_SWITCHES_H_
