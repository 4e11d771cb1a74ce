#ifndef CORVEL_TESTS_UNIT_FAKES_FAKE_URL_SERVICES_H_
#define CORVEL_TESTS_UNIT_FAKES_FAKE_URL_SERVICES_H_

#include <cstdint>
#include <deque>
#include <vector>

#include "platform/url_services.h"
#include "platform/wide_string.h"

namespace corvel::fakes {

// Forwards every call to `target` (the platform's own services unless told
// otherwise). Subclasses override one call to inject a fault.
class ForwardingUrlServices : public platform::UrlServices {
 public:
  ForwardingUrlServices() : ForwardingUrlServices(platform::PlatformUrlServices()) {}
  explicit ForwardingUrlServices(platform::UrlServices& target) : target_(target) {}

  bool CrackUrl(const WChar* url, std::uint32_t length, bool decode,
                platform::UrlParts& parts) override;
  bool UnescapeInPlace(WChar* buffer, std::uint32_t capacity) override;

 private:
  platform::UrlServices& target_;
};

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

// Installs `services` for the lifetime of the object, then puts back
// whatever was installed before.
class ScopedUrlServices {
 public:
  explicit ScopedUrlServices(platform::UrlServices& services)
      : previous_(platform::SetUrlServicesForTesting(&services)) {}
  ScopedUrlServices(const ScopedUrlServices&) = delete;
  ScopedUrlServices& operator=(const ScopedUrlServices&) = delete;
  ~ScopedUrlServices() { platform::SetUrlServicesForTesting(previous_); }

 private:
  platform::UrlServices* previous_;
};

}  // namespace corvel::fakes

#endif  // CORVEL_TESTS_UNIT_FAKES_FAKE_URL_SERVICES_H_
