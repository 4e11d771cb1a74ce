// The switch and string lists: ParseSwitchList and ParseStringList over any
// body up to the 5 MiB a transfer keeps (harness.h: "~repeat"), which must
// agree with each other, with the cut they rest on and, for plain text, with
// the members' own bytes. A list whose array would pass the handout bound is
// refused before anything is taken.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "cloud/app_strings.h"
#include "cloud/counting_heap.h"
#include "cloud/host_records.h"
#include "cloud/request_context.h"
#include "cloud/switches.h"
#include "config/settings.h"
#include "http/http_transfer.h"
#include "corvel/corvel.h"
#include "harness.h"
#include "support/json_text.h"
#include "support/results.h"

namespace {

using corvel::fuzzing::FieldHolds;

using corvel::HelperResult;

bool Terminated(const corvel::WChar* field, std::size_t capacity) {
  for (std::size_t i = 0; i < capacity; ++i) {
    if (field[i] == 0) return true;
  }
  return false;
}

// Printable ASCII reads the same in every ANSI code page.
bool PlainText(const std::string& text) {
  for (const char c : text) {
    if (c < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  }
  return true;
}


// The members as the body writes them: the text between the braces cut at
// every comma, each piece cut at its first colon, the outer characters of
// both halves dropped.
struct Member {
  std::string key;
  std::string value;
};
std::vector<Member> Members(const std::string& body) {
  std::vector<Member> members;
  const std::string inner = body.substr(1, body.size() - 2);
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = inner.find(',', at);
    const std::string piece = inner.substr(at, comma == std::string::npos ? comma : comma - at);
    const std::size_t colon = piece.find(':');
    members.push_back({piece.substr(1, colon - 2), piece.substr(colon + 2, piece.size() - colon - 3)});
    if (comma == std::string::npos) return members;
    at = comma + 1;
  }
}

bool FitsBound(std::int32_t pieces, std::size_t recordBytes) {
  return static_cast<std::uint64_t>(pieces) * recordBytes <= corvel::config::kMaxHandoutBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1024 * 1024) return 0;
  const std::string bytes = corvel::fuzzing::ExpandInput(
      data, size, static_cast<std::size_t>(corvel::CLumHttpTransfer::kMaxBodyBytes));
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
  const std::size_t read_lists = (switch_result == HelperResult::kOk ? 1u : 0u) +
                                 (string_result == HelperResult::kOk ? 1u : 0u);
  FUZZ_CHECK(heap.allocations() == read_lists);
  FUZZ_CHECK(heap.peak_bytes() <= corvel::config::kMaxHandoutBytes * 2);
  const std::int32_t pieces =
      corvel::CountFlatMembers(request.body.get(), request.bodyLength);
  if (pieces != corvel::kNotFlatObject) {
    // Past the bound a list is refused, whatever it holds.
    if (!FitsBound(pieces, sizeof(NetAppStatus2))) FUZZ_CHECK(switch_result != HelperResult::kOk);
    if (!FitsBound(pieces, sizeof(NetAppString))) FUZZ_CHECK(string_result != HelperResult::kOk);
  }
  if (switch_result == HelperResult::kOk && string_result == HelperResult::kOk) {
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
  if (switch_result == HelperResult::kOk && string_result != HelperResult::kOk) {
    // Only the bound parts them: the strings' records are the larger.
    FUZZ_CHECK(!FitsBound(pieces, sizeof(NetAppString)));
    FUZZ_CHECK(strings == nullptr && string_count == 0);
    corvel::ReleaseRecordArray(switches);
    return 0;
  }

  // Both read the same pieces, so they fail and succeed together.
  FUZZ_CHECK(switch_result == string_result);
  FUZZ_CHECK(switch_count == string_count);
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
  // The fields hold the members' own text where it is plain.
  const std::vector<Member> members = Members(bytes);
  FUZZ_CHECK(members.size() == static_cast<std::size_t>(switch_count));
  for (std::int32_t i = 0; i < switch_count; ++i) {
    const Member& member = members[static_cast<std::size_t>(i)];
    if (PlainText(member.key)) FUZZ_CHECK(FieldHolds(strings[i].name, CORVEL_TEXT_CHARS, member.key));
    if (PlainText(member.value)) {
      FUZZ_CHECK(FieldHolds(strings[i].value, CORVEL_TEXT_CHARS, member.value));
    }
    // A status of up to nine digits reads as its number.
    const std::string& v = member.value;
    if (!v.empty() && v.size() < 10 && v.find_first_not_of("0123456789") == std::string::npos) {
      FUZZ_CHECK(switches[i].status == std::atoi(v.c_str()));
    }
  }
  corvel::ReleaseRecordArray(switches);
  corvel::ReleaseRecordArray(strings);
  FUZZ_CHECK(corvel::ParseSwitchList(request, nullptr, &switch_count) == HelperResult::kFailed);
  FUZZ_CHECK(corvel::ParseStringList(request, &strings, nullptr) == HelperResult::kFailed);
  return 0;
}
