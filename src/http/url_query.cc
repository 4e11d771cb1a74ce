#include "http/url_query.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "platform/url_services.h"
#include "support/strings.h"

namespace corvel {
namespace {

using Traits = std::char_traits<WChar>;

// Form values are escaped into a 4096-byte buffer: 4095 characters and the
// terminator.
constexpr int kFormValueCapacity = 4095;
// The scheme-prefixed retry of SplitUrl, terminator not counted.
constexpr std::size_t kFallbackUrlCapacity = 4095;
// UnescapeUrl works in a 4096-character buffer of which the service may use
// 4095; the copied text keeps one more character back.
constexpr std::size_t kUnescapeBufferSize = 4096;
constexpr std::size_t kUnescapeTextLimit = 4094;
constexpr std::uint32_t kUnescapeCapacity = 4095;

constexpr std::uint16_t kDefaultHttpPort = 80;

bool CrackInto(const WChar* url, std::size_t length, WChar* host, std::uint32_t hostCapacity,
               WChar* path, std::uint32_t pathCapacity, std::uint16_t& port) {
  if (length > std::numeric_limits<std::uint32_t>::max()) return false;
  platform::UrlParts parts;
  parts.host = host;
  parts.hostCapacity = hostCapacity;
  parts.path = path;
  parts.pathCapacity = pathCapacity;
  if (!platform::GetUrlServices().CrackUrl(url, static_cast<std::uint32_t>(length),
                                           /*decode=*/true, parts)) {
    return false;
  }
  // Some WinINet versions "split" text that is no URL into an empty host or
  // port 0; no caller can connect there, and the plain-HTTP retry may still
  // make sense of the text.
  if (host != nullptr && hostCapacity > 0 && host[0] == 0) return false;
  if (parts.port == 0) return false;
  port = parts.port;
  return true;
}

}  // namespace

std::string EncodeFormValue(const WChar* text) {
  if (text == nullptr) return std::string();
  // Cut only between characters: a value cut inside one would reach the
  // server as stray bytes.
  return UrlEncodeUtf8(WideToUtf8(text), kFormValueCapacity);
}

std::string EncodeFormBody(const FormItems& items, const FormParams& params) {
  std::string body;
  for (const WString& item : items) {
    if (!body.empty()) body += '&';
    body += WideToUtf8(item);
  }
  for (const auto& [key, value] : params) {
    if (!body.empty()) body += '&';
    body += EncodeFormValue(key);
    body += '=';
    body += EncodeFormValue(value);
  }
  return body;
}

bool SplitUrl(const WChar* url, WChar* host, std::uint32_t hostCapacity, std::uint16_t* port,
              WChar* path, std::uint32_t pathCapacity) {
  std::uint16_t split_port = kDefaultHttpPort;
  bool split = false;
  if (url != nullptr) {
    // A fault inside the URL service ends the split at once, without the
    // retry: the buffers may be in any state by then.
    try {
      const std::size_t length = Traits::length(url);
      split = CrackInto(url, length, host, hostCapacity, path, pathCapacity, split_port);
      if (!split) {
        static constexpr WChar kHttpPrefix[] = CORVEL_W("http://");
        constexpr std::size_t kPrefixLength = sizeof(kHttpPrefix) / sizeof(WChar) - 1;
        WString fallback(kHttpPrefix, kPrefixLength);
        fallback.append(url, std::min(length, kFallbackUrlCapacity - kPrefixLength));
        split = CrackInto(fallback.c_str(), fallback.size(), host, hostCapacity, path, pathCapacity,
                          split_port);
      }
    } catch (...) {
      split = false;
    }
  }
  if (port != nullptr) *port = split ? split_port : kDefaultHttpPort;
  return split;
}

WString UnescapeUrl(const WChar* text) {
  if (text == nullptr) return WString();
  std::array<WChar, kUnescapeBufferSize> buffer{};
  std::size_t length = 0;
  while (length < kUnescapeTextLimit && text[length] != 0) ++length;
  Traits::copy(buffer.data(), text, length);
  // When the service refuses, the buffer still holds the cut text unchanged,
  // which is the best answer left.
  platform::GetUrlServices().UnescapeInPlace(buffer.data(), kUnescapeCapacity);
  buffer.back() = 0;  // the service has 4095 characters; the last is always the end
  return WString(buffer.data());
}

}  // namespace corvel
