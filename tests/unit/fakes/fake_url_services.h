#ifndef CORVEL_TESTS_UNIT_FAKES_FAKE_URL_SERVICES_H_
#define CORVEL_TESTS_UNIT_FAKES_FAKE_URL_SERVICES_H_

#include <cstdint>
#include <deque>
#include <vector>

#include "fakes/forwarding.h"
#include "fakes/scoped_service.h"
#include "platform/url_services.h"
#include "platform/wide_string.h"

namespace corvel::fakes {

// Records each CrackUrl call and answers it from a script: each call takes
// the next step (forward, fail, throw or empty the host); once the script is used up calls
// are forwarded. UnescapeInPlace fails while `fail_unescape` is set.
class ScriptedUrlServices : public ForwardingUrlServices {
 public:
  // kEmptyHost forwards, then reports success with an empty host, as some
  // WinINet versions do for text that is no URL.
  enum class Step { kForward, kFail, kThrow, kEmptyHost };

  struct CrackCall {
    WString url;  // the `length` characters the call was given
    std::uint32_t length = 0;
    bool decode = false;
  };

  bool CrackUrl(const WChar* url, std::uint32_t length, bool decode,
                platform::UrlParts& parts) override;
  bool UnescapeInPlace(WChar* buffer, std::uint32_t capacity) override;

  std::deque<Step> crack_script;
  std::vector<CrackCall> crack_calls;
  bool fail_unescape = false;
};

}  // namespace corvel::fakes

#endif  // CORVEL_TESTS_UNIT_FAKES_FAKE_URL_SERVICES_H_
