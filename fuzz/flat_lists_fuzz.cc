// The switch and string lists: ParseSwitchList and ParseStringList over any
// body, which must agree with each other and with the cut they rest on.

#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/app_strings.h"
#include "cloud/counting_heap.h"
#include "cloud/host_records.h"
#include "cloud/request_context.h"
#include "cloud/switches.h"
#include "corvel/corvel.h"
#include "harness.h"
#include "support/json_text.h"
#include "support/results.h"

namespace {

using corvel::HelperResult;

bool Terminated(const corvel::WChar* field, std::size_t capacity) {
  for (std::size_t i = 0; i < capacity; ++i) {
    if (field[i] == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1024 * 1024) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  corvel::CIncrementRequest request;
  corvel::fuzzing::StoreDataAnswer(request, bytes);

  NetAppStatus2* switches = reinterpret_cast<NetAppStatus2*>(0x1);
  std::int32_t switch_count = -7;
  NetAppString* strings = reinterpret_cast<NetAppString*>(0x1);
  std::int32_t string_count = -7;
  corvel::CountingHostHeap heap;
  std::int32_t switch_result;
  std::int32_t string_result;
  {
    corvel::ScopedHostHeap installed(heap);
    switch_result = corvel::ParseSwitchList(request, &switches, &switch_count);
    string_result = corvel::ParseStringList(request, &strings, &string_count);
  }
  // One array for each list that reads, and nothing for one that does not.
  FUZZ_CHECK(heap.allocations() == (switch_result == HelperResult::kOk ? 2u : 0u));
  if (switch_result == HelperResult::kOk) {
    FUZZ_CHECK(heap.peak_bytes() ==
               switch_count * (sizeof(NetAppStatus2) + sizeof(NetAppString)));
    // Memory that runs out for either array fails that list, leaving nothing.
    corvel::CountingHostHeap refusing;
    refusing.RefuseFrom(1);
    corvel::ScopedHostHeap installed(refusing);
    NetAppStatus2* no_switches = reinterpret_cast<NetAppStatus2*>(0x1);
    NetAppString* no_strings = reinterpret_cast<NetAppString*>(0x1);
    std::int32_t none = -7;
    FUZZ_CHECK(corvel::ParseSwitchList(request, &no_switches, &none) == HelperResult::kFailed &&
               no_switches == nullptr && none == 0);
    none = -7;
    FUZZ_CHECK(corvel::ParseStringList(request, &no_strings, &none) == HelperResult::kFailed &&
               no_strings == nullptr && none == 0);
    FUZZ_CHECK(refusing.live_blocks() == 0);
  }

  // Both read the same pieces, so they fail and succeed together.
  FUZZ_CHECK(switch_result == string_result);
  FUZZ_CHECK(switch_count == string_count);
  const std::int32_t pieces =
      corvel::CountFlatMembers(request.body.get(), request.bodyLength);
  if (switch_result != HelperResult::kOk) {
    FUZZ_CHECK(switch_result == HelperResult::kFailed);
    if (pieces == corvel::kNotFlatObject) {
      // No flat object: nothing is written.
      FUZZ_CHECK(switches == reinterpret_cast<NetAppStatus2*>(0x1) && switch_count == -7);
      FUZZ_CHECK(strings == reinterpret_cast<NetAppString*>(0x1) && string_count == -7);
    } else {
      FUZZ_CHECK(switches == nullptr && strings == nullptr && switch_count == 0);
    }
    return 0;
  }
  // A list is never empty: one record for each piece between the braces.
  FUZZ_CHECK(switch_count == pieces && pieces >= 1);
  FUZZ_CHECK(switches != nullptr && strings != nullptr);
  for (std::int32_t i = 0; i < switch_count; ++i) {
    FUZZ_CHECK(Terminated(switches[i].name, CORVEL_TEXT_CHARS));
    FUZZ_CHECK(Terminated(strings[i].name, CORVEL_TEXT_CHARS));
    FUZZ_CHECK(Terminated(strings[i].value, CORVEL_TEXT_CHARS));
    // The same name either way.
    FUZZ_CHECK(std::char_traits<corvel::WChar>::compare(switches[i].name, strings[i].name,
                                                        CORVEL_TEXT_CHARS) == 0);
  }
  corvel::ReleaseRecordArray(switches);
  corvel::ReleaseRecordArray(strings);
  FUZZ_CHECK(corvel::ParseSwitchList(request, nullptr, &switch_count) == HelperResult::kFailed);
  FUZZ_CHECK(corvel::ParseStringList(request, &strings, nullptr) == HelperResult::kFailed);
  return 0;
}
