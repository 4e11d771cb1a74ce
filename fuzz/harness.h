#ifndef CORVEL_FUZZ_HARNESS_H_
#define CORVEL_FUZZ_HARNESS_H_

// What the fuzz targets share: a failed check is a crash (so libFuzzer keeps
// the input), and the scripted fakes' own complaints are too.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/wide_string.h"

namespace corvel {
class CIncrementRequest;
}  // namespace corvel

namespace corvel::fuzzing {

// Prints `what` with its place and aborts.
[[noreturn]] void Fail(const char* file, int line, const char* what);

// Turns every failure a GoogleTest-reporting fake records into an abort
// with its message. Call once, from LLVMFuzzerInitialize.
void CrashOnFakeFailures();

// The input as wide text, so that seeds stay readable: well-formed UTF-8
// becomes its UTF-16, each other byte b the lone surrogate 0xDC00 + b, and
// zero bytes are left out (the text is handed on as a C string). Written
// here rather than taken from the code pages, which are under test.
WString InputText(const std::uint8_t* data, std::size_t size);

// Wide text from narrow text, one unit per byte (the bytes as Latin-1).
WString Widen(const std::string& bytes);

// The body an input stands for. One that starts with a line "~repeat N"
// stands for a long body, so that a target reaches the 5 MiB a transfer
// keeps: the rest, cut at lines "~" into a head, a unit and a tail (without
// a cut it is all unit), gives the head, the unit N times and the tail, at
// most `cap` bytes. Any other input is the body itself.
std::string ExpandInput(const std::uint8_t* data, std::size_t size, std::size_t cap);

// Whether a fixed wide field holds `text` (one unit per byte) as a field
// does: cut to `capacity` - 1 units and terminated.
bool FieldHolds(const WChar* field, std::size_t capacity, const std::string& text);

// Hands `bytes` to `request` as a data transfer hands over a whole answer.
void StoreDataAnswer(CIncrementRequest& request, const std::string& bytes);

}  // namespace corvel::fuzzing

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::corvel::fuzzing::Fail(__FILE__, __LINE__, #condition))

#endif  // CORVEL_FUZZ_HARNESS_H_
