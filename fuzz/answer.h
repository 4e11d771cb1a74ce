#ifndef CORVEL_FUZZ_ANSWER_H_
#define CORVEL_FUZZ_ANSWER_H_

// A scripted HTTP answer written as readable text, so that seeds can be made
// by hand from the unit tests' cases and mutated byte by byte:
//
//   ~status 200            status text (default "200"); "~no-status": none
//   ~chunks 3 1 7          sizes of the pieces reads hand out
//   ~fail-after 10         reads fail once this many body bytes are out
//   ~index-jumps           the occurrence index jumps to "not found" at the end
//   ~short-size            a needed size that leaves out the terminator
//   ~reported-size 12      a needed size that is simply wrong
//   ~content-length        a Content-Length of the body's true size
//   ~repeat 1000           the body that many times over (for the ceilings)
//   ~name value            anything else starting with "~": an option of the target
//   Name: value            a response header ("$name" values are filled in
//                          by the target, e.g. the right digest)
//   (blank line)
//   body bytes
//
// Lines end in "\n" (a "\r" before it is dropped); text without a blank line
// is all header lines.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_internet.h"

namespace corvel::fuzzing {

struct Answer {
  std::optional<std::string> status = std::string("200");
  std::vector<fakes::HeaderField> headers;
  std::vector<std::size_t> chunks;
  std::optional<std::size_t> fail_after;
  bool index_jumps = false;
  bool short_size = false;
  std::optional<std::uint32_t> reported_size;
  bool content_length = false;
  std::map<std::string, std::string> options;
  std::string body;

  // The option's text, or `fallback` when the answer does not set it.
  std::string Option(const std::string& name, const std::string& fallback) const;
  // The headers named `name` (ASCII case ignored, as WinINet compares), in order.
  std::vector<std::string> HeaderValues(const std::string& name) const;
};

// Reads the text above. The body is capped at `maxBody` bytes after ~repeat.
Answer ParseAnswer(const std::string& text, std::size_t maxBody = 6 * 1024 * 1024);

// Replaces each header value that is exactly `name` with what `value`
// gives, which is asked only when there is such a header (a digest of a
// large body takes a while).
void FillIn(Answer& answer, const std::string& name, const std::function<std::string()>& value);

// The exchange the fake plays for the answer; it expects nothing of the request.
fakes::Exchange ToExchange(const Answer& answer, const std::string& name);

// Splits `text` at each line "~~~" into the texts of several answers.
std::vector<std::string> SplitAnswers(const std::string& text);

// The value as a captured header holds it: up to its first zero byte, at
// most `limit` bytes.
std::string AsCaptured(const std::string& value, std::size_t limit);

}  // namespace corvel::fuzzing

#endif  // CORVEL_FUZZ_ANSWER_H_
