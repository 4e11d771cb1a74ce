#ifndef CORVEL_CLOUD_RECORD_STREAM_H_
#define CORVEL_CLOUD_RECORD_STREAM_H_

#include <cstdint>
#include <string>

#include "cloud/request_context.h"
#include "corvel/corvel.h"

// The download's answer: records of an eight-byte prefix (a zero word and the
// record's length), header lines ending in a blank line, and the data bytes.
namespace corvel {

// Turns the request's body into records: HelperResult::kOk, or kFailed with
// *records null and *count 0 (kFailed and nothing written when either
// pointer is null).
std::int32_t ParseRecordStream(const CIncrementRequest& request, NetSessionData** records,
                               std::int32_t* count);

// Reads one record of `available` bytes at `bytes` into `record` and sets
// *used to its length: HelperResult::kOk, or kFailed.
std::int32_t ParseRecord(const std::uint8_t* bytes, std::int32_t available,
                         NetSessionData& record, std::int32_t* used);

// The value after `key` and one separator character, up to the line's end;
// empty when the key is not in the header.
std::string LookupHeaderField(const std::string& header, const std::string& key);

// Four bytes at any address, least significant first.
std::uint32_t ReadU32(const std::uint8_t* bytes);

}  // namespace corvel

#endif  // CORVEL_CLOUD_RECORD_STREAM_H_
