#ifndef CORVEL_PLATFORM_URL_SERVICES_H_
#define CORVEL_PLATFORM_URL_SERVICES_H_

#include <cstdint>

#include "platform/wide_string.h"

namespace corvel::platform {

// kUnknown until a split sets it; kOther for any scheme but HTTP and HTTPS.
enum class UrlScheme { kUnknown, kHttp, kHttps, kOther };

// Parts of a URL split by CrackUrl. A null buffer means the part is not
// wanted; capacities count wide characters, terminator included.
struct UrlParts {
  UrlScheme scheme = UrlScheme::kUnknown;
  WChar* host = nullptr;
  std::uint32_t hostCapacity = 0;
  WChar* path = nullptr;  // the path with its query, as the query is not asked for
  std::uint32_t pathCapacity = 0;
  std::uint16_t port = 0;  // the URL's port, or its scheme's default
};

// The URL services of WinINet and the shell's light-weight utilities.
// Safe from any thread.
class UrlServices {
 public:
  UrlServices() = default;
  UrlServices(const UrlServices&) = delete;
  UrlServices& operator=(const UrlServices&) = delete;
  virtual ~UrlServices() = default;

  // InternetCrackUrlW over `length` characters of `url` (0: up to its
  // terminator); `decode` asks for ICU_DECODE. Fills the wanted parts of
  // `parts` and its scheme and port; false when the URL could not be split,
  // a part that does not fit its buffer included. `url` is only read.
  virtual bool CrackUrl(const WChar* url, std::uint32_t length, bool decode, UrlParts& parts) = 0;

  // UrlUnescapeW with URL_UNESCAPE_INPLACE: undoes every %XX escape of the
  // zero-terminated text in `buffer` (room for `capacity` characters) in place.
  virtual bool UnescapeInPlace(WChar* buffer, std::uint32_t capacity) = 0;
};

// The URL services in use: the platform's own unless a test installed others.
UrlServices& GetUrlServices();

// Installs `replacement` (null restores the platform's own) and returns the
// one it replaces. For tests; not safe while other threads split URLs.
UrlServices* SetUrlServicesForTesting(UrlServices* replacement);

// The platform's own services, defined by the backend the build compiles.
UrlServices& PlatformUrlServices();

}  // namespace corvel::platform

#endif  // CORVEL_PLATFORM_URL_SERVICES_H_
