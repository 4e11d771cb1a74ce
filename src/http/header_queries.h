#ifndef CORVEL_HTTP_HEADER_QUERIES_H_
#define CORVEL_HTTP_HEADER_QUERIES_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/internet.h"
#include "platform/wide_string.h"

namespace corvel {

// A wide value of a fixed level (a status, a Content-Length) read through a
// zero-filled buffer of `bufferBytes` (at most 260) without an occurrence
// index; false when the query fails.
bool QueryInfoText(platform::Internet& internet, platform::InternetHandle request,
                   std::uint32_t level, std::uint32_t bufferBytes, WString& text);

// When a custom-header query is made a second time, through a buffer of the
// size the service reported.
enum class SecondTry { kWhenTooSmall, kAfterAnyFailure };

// The value of the response header `name` through a zero-filled buffer that
// holds the name, stating `firstBytes` to the service first. A reported size
// above 1 MiB is not asked for. With `index` (may be null) the occurrence
// it names is read and the service moves it on. False when the answer does
// not carry the header or memory runs out; `value` is then unchanged.
template <typename Char>
bool QueryCustomHeader(platform::Internet& internet, platform::InternetHandle request,
                       const std::basic_string<Char>& name, std::size_t firstBytes,
                       SecondTry secondTry, std::uint32_t* index,
                       std::basic_string<Char>& value);

}  // namespace corvel

#endif  // CORVEL_HTTP_HEADER_QUERIES_H_
