#include "http/header_queries.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
#include <new>

namespace corvel {
namespace {

using platform::Internet;
using platform::InternetHandle;

constexpr std::uint32_t kMaxInfoTextBytes = 260;
constexpr std::size_t kSmallQueryBytes = 520;
// A header value the service claims to be larger than this is not asked
// for again: nothing sent by a real server gets near it, and the size must
// not wrap when the terminator is added.
constexpr std::uint32_t kMaxHeaderQueryBytes = 1024 * 1024;

// The text in `buffer` up to its terminator, never past `units`.
template <typename Char>
std::basic_string<Char> TextIn(const Char* buffer, std::size_t units) {
  return std::basic_string<Char>(buffer, std::find(buffer, buffer + units, Char(0)));
}

template <typename Char>
bool QueryInfo(Internet& internet, InternetHandle request, std::uint32_t level, void* buffer,
               std::uint32_t* length, std::uint32_t* index) {
  if constexpr (sizeof(Char) == 1) {
    return internet.QueryInfoNarrow(request, level, buffer, length, index);
  } else {
    return internet.QueryInfoWide(request, level, buffer, length, index);
  }
}

// One custom-header query through a zero-filled buffer of `units` characters
// holding `name`, stating `statedBytes` (never more than the buffer has). On
// failure `reportedBytes` is what the service left in the length.
template <typename Char>
bool TryCustomHeader(Internet& internet, InternetHandle request,
                     const std::basic_string<Char>& name, std::size_t units,
                     std::uint32_t statedBytes, std::uint32_t* index,
                     std::uint32_t& reportedBytes, std::basic_string<Char>& value) {
  // The usual header is short: only a longer one costs an allocation.
  Char small[kSmallQueryBytes / sizeof(Char)];
  std::unique_ptr<Char[]> large;
  Char* buffer = small;
  if (units <= std::size(small)) {
    std::fill(small, small + units, Char(0));
  } else {
    large.reset(new (std::nothrow) Char[units]());
    if (!large) return false;
    buffer = large.get();
  }
  std::copy(name.begin(), name.end(), buffer);
  std::uint32_t length = statedBytes;
  if (!QueryInfo<Char>(internet, request, platform::kHttpQueryCustom, buffer, &length, index)) {
    reportedBytes = length;
    return false;
  }
  // A length beyond the buffer is not believed.
  value = TextIn(buffer, std::min(length, statedBytes) / sizeof(Char));
  return true;
}

}  // namespace

bool QueryInfoText(Internet& internet, InternetHandle request, std::uint32_t level,
                   std::uint32_t bufferBytes, WString& text) {
  WChar buffer[kMaxInfoTextBytes / sizeof(WChar)] = {};
  const std::uint32_t stated = std::min<std::uint32_t>(bufferBytes, sizeof(buffer));
  std::uint32_t length = stated;
  if (!internet.QueryInfoWide(request, level, buffer, &length, nullptr)) return false;
  text = TextIn(buffer, std::min(length, stated) / sizeof(WChar));
  return true;
}

template <typename Char>
bool QueryCustomHeader(Internet& internet, InternetHandle request,
                       const std::basic_string<Char>& name, std::size_t firstBytes,
                       SecondTry secondTry, std::uint32_t* index,
                       std::basic_string<Char>& value) {
  constexpr std::size_t kUnit = sizeof(Char);
  constexpr std::uint32_t kMaxBytes = std::numeric_limits<std::uint32_t>::max();
  // Every buffer holds the name and its terminator, and states its size in
  // 32 bits.
  if (name.size() >= kMaxBytes / kUnit || firstBytes > kMaxBytes) return false;
  const std::size_t name_units = name.size() + 1;
  std::uint32_t reported = 0;
  if (TryCustomHeader(internet, request, name,
                      std::max((firstBytes + kUnit - 1) / kUnit, name_units),
                      static_cast<std::uint32_t>(firstBytes), index, reported, value)) {
    return true;
  }
  if (secondTry == SecondTry::kWhenTooSmall &&
      internet.LastError() != platform::kErrorInsufficientBuffer) {
    return false;
  }
  if (reported > kMaxHeaderQueryBytes) return false;
  // The size asked for, rounded up to whole characters, and one more.
  const std::size_t units = std::max((reported + kUnit - 1) / kUnit + 1, name_units);
  return TryCustomHeader(internet, request, name, units,
                         static_cast<std::uint32_t>(units * kUnit), index, reported, value);
}

template bool QueryCustomHeader<char>(Internet&, InternetHandle, const std::string&, std::size_t,
                                      SecondTry, std::uint32_t*, std::string&);
template bool QueryCustomHeader<WChar>(Internet&, InternetHandle, const WString&, std::size_t,
                                       SecondTry, std::uint32_t*, WString&);

}  // namespace corvel
