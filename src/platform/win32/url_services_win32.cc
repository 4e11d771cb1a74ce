// The URL services of WinINet and the shell's light-weight utilities.

#include <windows.h>
#include <shlwapi.h>
#include <wininet.h>

#include "platform/url_services.h"
#include "platform/never_destroyed.h"

namespace corvel::platform {
namespace {

// A URL that was split has a scheme; WinINet calls the ones it has no name
// for INTERNET_SCHEME_UNKNOWN, which is still some other scheme to the core.
UrlScheme SchemeOf(INTERNET_SCHEME scheme) {
  switch (scheme) {
    case INTERNET_SCHEME_HTTP:
      return UrlScheme::kHttp;
    case INTERNET_SCHEME_HTTPS:
      return UrlScheme::kHttps;
    default:
      return UrlScheme::kOther;
  }
}

class Win32UrlServices final : public UrlServices {
 public:
  bool CrackUrl(const WChar* url, std::uint32_t length, bool decode, UrlParts& parts) override {
    URL_COMPONENTSW components{};
    components.dwStructSize = sizeof(components);
    // A null buffer with a length of 0 tells WinINet the part is not wanted;
    // on success each length is the part's length without its terminator.
    components.lpszHostName = parts.host;
    components.dwHostNameLength = parts.host != nullptr ? parts.hostCapacity : 0;
    components.lpszUrlPath = parts.path;
    components.dwUrlPathLength = parts.path != nullptr ? parts.pathCapacity : 0;
    if (!InternetCrackUrlW(url, length, decode ? ICU_DECODE : 0, &components)) return false;
    parts.scheme = SchemeOf(components.nScheme);
    parts.port = components.nPort;
    return true;
  }

  bool UnescapeInPlace(WChar* buffer, std::uint32_t capacity) override {
    if (buffer == nullptr) return false;
    // In place the output pointer is ignored; the count still tells the
    // function how much room there is.
    DWORD characters = capacity;
    return SUCCEEDED(UrlUnescapeW(buffer, nullptr, &characters, URL_UNESCAPE_INPLACE));
  }
};

}  // namespace

UrlServices& PlatformUrlServices() {
  static NeverDestroyed<Win32UrlServices> services;
  return services.get();
}

}  // namespace corvel::platform
