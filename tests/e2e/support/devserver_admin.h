// What a Windows end-to-end test host needs besides the DLL under test: a
// plain WinINet exchange of its own and a client for the development
// server's admin endpoint (reset, request log, faults, stamps, units).
//
// Deliberately independent of the library's transport code, so that a bug
// there cannot hide in the test's own view of the server. Failures throw
// std::runtime_error with the reason; GoogleTest reports them.
#ifndef CORVEL_TESTS_E2E_SUPPORT_DEVSERVER_ADMIN_H_
#define CORVEL_TESTS_E2E_SUPPORT_DEVSERVER_ADMIN_H_

#include <json/json.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvel::e2e {

// The ports the build's settings give the data API; the e2e fixture runs
// the development server on exactly these.
extern const std::uint16_t kHttpPort;
extern const std::uint16_t kHttpsPort;

struct HttpAnswer {
  unsigned long status = 0;
  // Response headers in the order received; names as the server wrote them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Header value by name, case-insensitive; empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// One request to localhost with standard certificate validation. Throws
// when no HTTP answer arrived (the message carries the WinINet error).
// A body cut short by the server also throws, unless allow_short_body.
HttpAnswer Exchange(const std::string& verb, bool secure, std::uint16_t port,
                    const std::string& path_and_query, const std::string& body = std::string(),
                    const std::vector<std::string>& extra_header_lines = {},
                    bool allow_short_body = false);

// The admin endpoint: JSON over plain HTTP under /admin/.
class DevServerAdmin {
 public:
  explicit DevServerAdmin(std::uint16_t http_port = kHttpPort) : port_(http_port) {}

  // GET or POST an admin route; throws unless the answer is 200 with JSON.
  Json::Value Get(const std::string& path_and_query) const;
  Json::Value Post(const std::string& path, const Json::Value& body) const;

  // Forgets units, stamps, faults and the request log.
  void Reset() const;
  // Request log entries with an id above since, oldest first.
  Json::Value Log(int since = 0) const;
  void ClearLog() const;
  // Adds one fault (see tools/devserver/README.md); returns its id.
  int AddFault(const Json::Value& fault) const;
  void ClearFaults() const;
  // Stamp control; each returns the current stamp afterwards.
  std::string CurrentStamp() const;
  std::string ExpireStamp() const;
  std::string SetStamp(const std::string& stamp) const;
  // Stores a unit for a user (Latin-1 text) and app, data as any bytes;
  // version 0 takes the next one. Returns the version stored.
  int SeedUnit(const std::string& user, const std::string& app, int type, const std::string& data,
               int version = 0) const;

 private:
  Json::Value Call(const std::string& verb, const std::string& path, const std::string& body) const;

  std::uint16_t port_;
};

// The Base64 the request log and the admin endpoint use for bytes.
std::string EncodeBase64(const std::string& bytes);
std::string DecodeBase64(const std::string& text);

}  // namespace corvel::e2e

#endif  // CORVEL_TESTS_E2E_SUPPORT_DEVSERVER_ADMIN_H_
