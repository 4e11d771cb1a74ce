#include "fakes/fake_url_services.h"

#include <stdexcept>

namespace corvel::fakes {

bool ScriptedUrlServices::CrackUrl(const WChar* url, std::uint32_t length, bool decode,
                                   platform::UrlParts& parts) {
  crack_calls.push_back({url != nullptr ? WString(url, length) : WString(), length, decode});
  Step step = Step::kForward;
  if (!crack_script.empty()) {
    step = crack_script.front();
    crack_script.pop_front();
  }
  switch (step) {
    case Step::kFail:
      return false;
    case Step::kThrow:
      throw std::runtime_error("scripted URL service fault");
    case Step::kEmptyHost:
      if (!ForwardingUrlServices::CrackUrl(url, length, decode, parts)) return false;
      if (parts.host != nullptr && parts.hostCapacity > 0) parts.host[0] = 0;
      return true;
    case Step::kForward:
      break;
  }
  return ForwardingUrlServices::CrackUrl(url, length, decode, parts);
}

bool ScriptedUrlServices::UnescapeInPlace(WChar* buffer, std::uint32_t capacity) {
  if (fail_unescape) return false;
  return ForwardingUrlServices::UnescapeInPlace(buffer, capacity);
}

}  // namespace corvel::fakes
