// The native build's URL services: a small model of InternetCrackUrlW and
// UrlUnescapeW covering what the core relies on, so that the core's rules
// about retries, ports and buffer sizes run in the unit tests.

#include <string>
#include <string_view>

#include "platform/url_services.h"
#include "platform/never_destroyed.h"

namespace corvel::platform {
namespace {

using WStringView = std::basic_string_view<WChar>;

constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kHttpsPort = 443;
// What WinINet reports for a scheme it has no default port for.
constexpr std::uint16_t kNoDefaultPort = 0;

int HexValue(WChar c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsAsciiLetter(WChar c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiDigit(WChar c) { return c >= '0' && c <= '9'; }

WChar AsciiLower(WChar c) { return c >= 'A' && c <= 'Z' ? static_cast<WChar>(c - 'A' + 'a') : c; }

bool EqualsIgnoringAsciiCase(WStringView text, const char* lower) {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if (lower[i] == '\0' || AsciiLower(text[i]) != static_cast<WChar>(lower[i])) return false;
  }
  return lower[i] == '\0';
}

// A %XX with two hexadecimal digits becomes the code unit 0xXX; anything else
// is kept. Writes at `out`, which may be `in` itself, and returns the length.
std::size_t UnescapeInto(const WChar* in, std::size_t length, WChar* out) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (in[i] == '%' && i + 2 < length) {
      const int high = HexValue(in[i + 1]);
      const int low = HexValue(in[i + 2]);
      if (high >= 0 && low >= 0) {
        out[written++] = static_cast<WChar>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out[written++] = in[i];
  }
  return written;
}

WString Decoded(WStringView part) {
  WString text(part);
  text.resize(UnescapeInto(text.data(), text.size(), text.data()));
  return text;
}

// Like WinINet, a part that does not fit (terminator included) fails the
// whole call; nothing is written until every part is known to fit.
bool Fits(const WChar* buffer, std::uint32_t capacity, const WString& part) {
  return buffer == nullptr || part.size() < capacity;
}

void Store(WChar* buffer, const WString& part) {
  if (buffer == nullptr) return;
  part.copy(buffer, part.size());
  buffer[part.size()] = 0;
}

class PortableUrlServices final : public UrlServices {
 public:
  bool CrackUrl(const WChar* url, std::uint32_t length, bool decode, UrlParts& parts) override {
    if (url == nullptr) return false;
    const WStringView text =
        length == 0 ? WStringView(url) : WStringView(url, static_cast<std::size_t>(length));

    // scheme "://": a letter, then letters, digits, "+", "-" or ".".
    const std::size_t colon = text.find(':');
    if (colon == WStringView::npos || colon == 0 || !IsAsciiLetter(text[0])) return false;
    for (std::size_t i = 1; i < colon; ++i) {
      const WChar c = text[i];
      if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    if (text.compare(colon, 3, WStringView(CORVEL_W("://"))) != 0) return false;
    const WStringView scheme_name = text.substr(0, colon);
    UrlScheme scheme = UrlScheme::kOther;
    std::uint16_t port = kNoDefaultPort;
    if (EqualsIgnoringAsciiCase(scheme_name, "http")) {
      scheme = UrlScheme::kHttp;
      port = kHttpPort;
    } else if (EqualsIgnoringAsciiCase(scheme_name, "https")) {
      scheme = UrlScheme::kHttps;
      port = kHttpsPort;
    }

    const WStringView rest = text.substr(colon + 3);
    std::size_t position = rest.find_first_of(WStringView(CORVEL_W(":/?")));
    if (position == WStringView::npos) position = rest.size();
    const WStringView host_text = rest.substr(0, position);
    if (host_text.empty()) return false;

    if (position < rest.size() && rest[position] == ':') {
      ++position;
      std::uint32_t value = 0;
      std::size_t digits = 0;
      while (position < rest.size() && IsAsciiDigit(rest[position])) {
        value = value * 10 + static_cast<std::uint32_t>(rest[position] - '0');
        if (value > 0xFFFF) return false;
        ++position;
        ++digits;
      }
      if (digits == 0) return false;
      if (position < rest.size() && rest[position] != '/' && rest[position] != '?') return false;
      port = static_cast<std::uint16_t>(value);
    }
    const WStringView path_text = rest.substr(position);

    const WString host = decode ? Decoded(host_text) : WString(host_text);
    const WString path = decode ? Decoded(path_text) : WString(path_text);
    if (!Fits(parts.host, parts.hostCapacity, host) || !Fits(parts.path, parts.pathCapacity, path)) {
      return false;
    }
    Store(parts.host, host);
    Store(parts.path, path);
    parts.scheme = scheme;
    parts.port = port;
    return true;
  }

  bool UnescapeInPlace(WChar* buffer, std::uint32_t capacity) override {
    if (buffer == nullptr) return false;
    std::size_t length = 0;
    while (length < capacity && buffer[length] != 0) ++length;
    // Without a terminator inside the buffer there is no text to work on.
    if (length == capacity) return false;
    buffer[UnescapeInto(buffer, length, buffer)] = 0;
    return true;
  }
};

}  // namespace

UrlServices& PlatformUrlServices() {
  static NeverDestroyed<PortableUrlServices> services;
  return services.get();
}

}  // namespace corvel::platform
