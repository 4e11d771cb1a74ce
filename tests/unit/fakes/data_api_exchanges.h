#ifndef CORVEL_TESTS_UNIT_FAKES_DATA_API_EXCHANGES_H_
#define CORVEL_TESTS_UNIT_FAKES_DATA_API_EXCHANGES_H_

// The data API's side of scripted exchanges: the flags its requests carry,
// the digests and signatures it computes, and its answers.

#include <cstdint>
#include <string>

#include "config/settings.h"
#include "fakes/fake_internet.h"
#include "platform/internet.h"
#include "support/md5.h"

namespace corvel::fakes {

inline constexpr std::uint32_t kPlainFlags =
    platform::kInternetFlagReload | platform::kInternetFlagNoCacheWrite |
    platform::kInternetFlagNoCookies | platform::kInternetFlagNoAuth | platform::kInternetFlagNoUi;
inline constexpr std::uint32_t kSecureFlags = kPlainFlags | platform::kInternetFlagSecure;

// What the server sends as API-VERIFY for a body answered to `stamp`.
inline std::string Digest(const std::string& stamp, const std::string& body) {
  return CMd5(stamp + body + stamp.substr(0, stamp.size() - 1)).HexDigest();
}

// The request signature for a stamp and a token without escapes.
inline std::string Sign(const std::string& stamp, const std::string& token) {
  return CMd5(stamp + token + stamp.substr(0, stamp.size() - 1)).HexDigest();
}

inline Exchange StampExchange(const std::string& stamp) {
  Exchange e = Exchange::Get(config::kApiHost, config::kApiHttpsPort,
                             CORVEL_W("/api.php?a=common&m=stamp"))
                   .Named("stamp")
                   .RespondWith(200, "{\"stamp\":\"" + stamp + "\"}");
  e.flags = kSecureFlags;
  return e;
}

// A GET of the data API, without a body, answered with `result`; verified
// against `stamp` when `verify` is true.
inline Exchange ApiExchange(const std::string& name, bool https, const std::string& result,
                            const std::string& body, const std::string& stamp,
                            bool verify = true) {
  Exchange e;
  e.name = name;
  e.host = WString(config::kApiHost);
  e.port = https ? config::kApiHttpsPort : config::kApiHttpPort;
  e.verb = WString(CORVEL_W("GET"));
  e.flags = https ? kSecureFlags : kPlainFlags;
  e.request_body = std::string();
  e.RespondWith(200, body);
  if (!result.empty()) e.WithHeader("API-RESULT", result);
  if (verify) e.WithHeader("API-VERIFY", Digest(stamp, body));
  return e;
}

// The query string of a recorded request.
inline std::string Query(const RequestRecord& record) {
  const std::string path = Utf8(record.path);
  const std::size_t at = path.find('?');
  return at == std::string::npos ? std::string() : path.substr(at + 1);
}

}  // namespace corvel::fakes

#endif  // CORVEL_TESTS_UNIT_FAKES_DATA_API_EXCHANGES_H_
