/*
 * Sends single HTTP or HTTPS requests to localhost through WinINet and builds a JSON client for
 * the admin routes on top of that. Exchange opens its own session, connection and request for each
 * call, so no handle outlives it, and it returns whatever status the server gave. The
 * DevServerAdmin methods go through Get or Post into Call, which turns a status other than 200 or
 * an unparsable body into an exception. The Base64 pair at the end carries arbitrary bytes as
 * text, and SeedUnit relies on it for unit data.
 */
#include "devserver_admin.h"

#include <windows.h>
#include <wininet.h>

#include <cctype>
#include <memory>
#include <sstream>
#include <stdexcept>

#ifndef CORVEL_E2E_HTTP_PORT
#error "CORVEL_E2E_HTTP_PORT must be defined by the build"
#endif
#ifndef CORVEL_E2E_HTTPS_PORT
#error "CORVEL_E2E_HTTPS_PORT must be defined by the build"
#endif

namespace corvel::e2e {

// The extern declarations in the header give both constants external linkage, which a const at
// namespace scope would otherwise lack.
const std::uint16_t kHttpPort = CORVEL_E2E_HTTP_PORT;
const std::uint16_t kHttpsPort = CORVEL_E2E_HTTPS_PORT;

namespace {

// Lets unique_ptr own WinINet handles. In Exchange the locals are destroyed in reverse order, so
// the request closes before its connection and the connection before the session, also when Fail
// throws.
struct HandleCloser {
  void operator()(void* handle) const { InternetCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::wstring Widen(const std::string& text) {
  // Paths, verbs and header lines here are ASCII.
  return std::wstring(text.begin(), text.end());
}

// Call this right after the failing WinINet function: GetLastError holds only the thread's latest
// code, and another API call in between may replace it.
[[noreturn]] void Fail(const std::string& what) {
  std::ostringstream message;
  message << what << " failed with WinINet error " << GetLastError();
  throw std::runtime_error(message.str());
}

std::string Lower(std::string text) {
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::pair<std::string, std::string>> ReadHeaders(HINTERNET request) {
  DWORD size = 0;
  // This call has no buffer and is expected to fail; it is made only to have the needed byte count
  // stored in size.
  HttpQueryInfoA(request, HTTP_QUERY_RAW_HEADERS_CRLF, nullptr, &size, nullptr);
  std::string raw(size + 1, '\0');
  if (!HttpQueryInfoA(request, HTTP_QUERY_RAW_HEADERS_CRLF, &raw[0], &size, nullptr)) {
    Fail("reading the response headers");
  }
  // On success size no longer counts the terminator, so this trims the buffer to the header text.
  raw.resize(size);
  std::vector<std::pair<std::string, std::string>> headers;
  std::istringstream lines(raw);
  std::string line;
  std::getline(lines, line);  // the status line
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string::size_type colon = line.find(':');
    // Skips the blank line that ends the block. Only the first colon splits, so "Date: 10:20"
    // gives "Date" and "10:20".
    if (line.empty() || colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For an empty or all-blank value the search returns npos, and erase then clears the whole
    // string.
    value.erase(0, value.find_first_not_of(' '));
    headers.emplace_back(line.substr(0, colon), value);
  }
  return headers;
}

}  // namespace

// With repeated headers the first one received wins. An empty result can also mean a header with
// an empty value; HasHeader tells the two apart.
std::string HttpAnswer::Header(const std::string& name) const {
  for (const auto& header : headers) {
    if (Lower(header.first) == Lower(name)) return header.second;
  }
  return std::string();
}

bool HttpAnswer::HasHeader(const std::string& name) const {
  for (const auto& header : headers) {
    if (Lower(header.first) == Lower(name)) return true;
  }
  return false;
}

HttpAnswer Exchange(const std::string& verb, bool secure, std::uint16_t port,
                    const std::string& path_and_query, const std::string& body,
                    const std::vector<std::string>& extra_header_lines, bool allow_short_body) {
  Handle root(InternetOpenW(L"corvel-e2e", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  if (!root) Fail("InternetOpenW");
  Handle connection(InternetConnectW(root.get(), L"localhost", port, nullptr, nullptr,
                                     INTERNET_SERVICE_HTTP, 0, 0));
  if (!connection) Fail("InternetConnectW");
  // The cache is bypassed in both directions so that each answer comes from the server, and
  // NO_AUTH stops WinINet from trying to authenticate by itself.
  DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_UI |
                INTERNET_FLAG_NO_AUTH | (secure ? INTERNET_FLAG_SECURE : 0);
  Handle request(HttpOpenRequestW(connection.get(), Widen(verb).c_str(),
                                  Widen(path_and_query).c_str(), L"HTTP/1.0", nullptr, nullptr,
                                  flags, 0));
  if (!request) Fail("HttpOpenRequestW");
  std::wstring headers;
  for (const std::string& line : extra_header_lines) headers += Widen(line) + L"\r\n";
  // A length of -1 makes WinINet measure the zero-terminated header string itself; without extra
  // headers it gets a null pointer and 0.
  if (!HttpSendRequestW(request.get(), headers.empty() ? nullptr : headers.c_str(),
                        headers.empty() ? 0 : static_cast<DWORD>(-1),
                        body.empty() ? nullptr : const_cast<char*>(body.data()),
                        static_cast<DWORD>(body.size()))) {
    Fail(verb + " " + path_and_query);
  }
  HttpAnswer answer;
  DWORD size = sizeof(answer.status);
  if (!HttpQueryInfoW(request.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                      &answer.status, &size, nullptr)) {
    Fail("reading the status");
  }
  answer.headers = ReadHeaders(request.get());
  char chunk[8192];
  for (;;) {
    DWORD got = 0;
    // A successful read of 0 bytes marks the end of the body. A failed read means it broke off;
    // with allow_short_body the bytes gathered so far are kept.
    if (!InternetReadFile(request.get(), chunk, sizeof(chunk), &got)) {
      if (allow_short_body) break;
      Fail("reading the body of " + path_and_query);
    }
    if (got == 0) break;
    answer.body.append(chunk, got);
  }
  return answer;
}

Json::Value DevServerAdmin::Call(const std::string& verb, const std::string& path,
                                 const std::string& body) const {
  HttpAnswer answer = Exchange(verb, false, port_, path, body,
                               body.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{"Content-Type: application/json"});
  Json::Value value;
  std::string errors;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  bool parsed = reader->parse(answer.body.data(), answer.body.data() + answer.body.size(), &value,
                              &errors);
  // The raw body goes into the message, so a 200 answer that is not JSON can be recognized from
  // the exception text.
  if (answer.status != 200 || !parsed) {
    std::ostringstream message;
    message << "admin " << verb << " " << path << " answered " << answer.status << ": "
            << answer.body;
    throw std::runtime_error(message.str());
  }
  return value;
}

Json::Value DevServerAdmin::Get(const std::string& path_and_query) const {
  return Call("GET", path_and_query, std::string());
}

Json::Value DevServerAdmin::Post(const std::string& path, const Json::Value& body) const {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Call("POST", path, Json::writeString(writer, body));
}

// The empty object is written as {}, a non-empty body, so Call still sends the JSON content type.
void DevServerAdmin::Reset() const { Post("/admin/reset", Json::Value(Json::objectValue)); }

Json::Value DevServerAdmin::Log(int since) const {
  return Get("/admin/log?since=" + std::to_string(since))["entries"];
}

void DevServerAdmin::ClearLog() const { Post("/admin/log/clear", Json::Value(Json::objectValue)); }

int DevServerAdmin::AddFault(const Json::Value& fault) const {
  // JsonCpp reads a missing member as null, so a reply object without ids yields 0 here; the stamp
  // methods likewise yield an empty string.
  return Post("/admin/faults", fault)["ids"][0].asInt();
}

void DevServerAdmin::ClearFaults() const {
  Post("/admin/faults/clear", Json::Value(Json::objectValue));
}

std::string DevServerAdmin::CurrentStamp() const { return Get("/admin/stamp")["current"].asString(); }

std::string DevServerAdmin::ExpireStamp() const {
  Json::Value body;
  body["action"] = "expire";
  return Post("/admin/stamp", body)["current"].asString();
}

std::string DevServerAdmin::SetStamp(const std::string& stamp) const {
  Json::Value body;
  body["action"] = "set";
  body["stamp"] = stamp;
  return Post("/admin/stamp", body)["current"].asString();
}

int DevServerAdmin::SeedUnit(const std::string& user, const std::string& app, int type,
                             const std::string& data, int version) const {
  Json::Value body;
  body["user"] = user;
  body["app"] = app;
  body["type"] = type;
  // Base64, so that any bytes survive the JSON text.
  body["data_b64"] = EncodeBase64(data);
  // The field is left out for 0 and for negative versions, which leaves the choice to the server.
  if (version > 0) body["version"] = version;
  return Post("/admin/units", body)["version"].asInt();
}

namespace {
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

// Each 3 bytes become four 6-bit indexes into the alphabet, and a remainder is padded with '='.
// "Man" gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==".
std::string EncodeBase64(const std::string& bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the unsigned char casts, a byte from 0x80 up could be sign-extended and overwrite
    // the bits of its neighbours.
    unsigned int n = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kBase64Alphabet[(n >> shift) & 63]);
  }
  if (i < bytes.size()) {
    unsigned int n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kBase64Alphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Collects 6 bits per character and emits a byte once 8 are pending. For "TWE=", T and W (19, 22)
// make 1238, and 1238 >> 4 is 77, 'M'; E (4) completes 'a', and the 2 bits left over are dropped.
std::string DecodeBase64(const std::string& text) {
  static const std::string kAlphabet = kBase64Alphabet;
  std::string out;
  unsigned int bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    std::string::size_type value = kAlphabet.find(c);
    if (value == std::string::npos) throw std::runtime_error("not Base64: " + text);
    // Older bits may shift out at the top of the word; at most 12 are pending here, so nothing
    // still needed is lost.
    bits = (bits << 6) | static_cast<unsigned int>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

}  // namespace corvel::e2e
