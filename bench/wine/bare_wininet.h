#ifndef CORVEL_BENCH_WINE_BARE_WININET_H_
#define CORVEL_BENCH_WINE_BARE_WININET_H_

// The baseline of the Windows benchmarks: what the library does for one
// request, without the library (the same handles, flags and headers), and
// the system's MD5 that the protocol makes any client compute.

#include <windows.h>
#include <wincrypt.h>
#include <wininet.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "devserver_admin.h"

namespace corvel::bench {

// One request to localhost on handles of its own, closed with the object.
class BareRequest {
 public:
  BareRequest(const wchar_t* agent, INTERNET_PORT port, const wchar_t* verb,
              const std::wstring& path_and_query, DWORD flags) {
    root_ = InternetOpenW(agent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    connection_ = InternetConnectW(root_, L"localhost", port, nullptr, nullptr,
                                   INTERNET_SERVICE_HTTP, 0, 0);
    request_ = HttpOpenRequestW(connection_, verb, path_and_query.c_str(), L"HTTP/1.0", nullptr,
                                nullptr, flags, 0);
  }
  BareRequest(const BareRequest&) = delete;
  BareRequest& operator=(const BareRequest&) = delete;
  ~BareRequest() {
    InternetCloseHandle(request_);
    InternetCloseHandle(connection_);
    InternetCloseHandle(root_);
  }

  // `headers` (wide, null for none) go with the send; `body` may be empty.
  bool Send(const wchar_t* headers, const std::string& body) {
    sent_ = HttpSendRequestW(request_, headers, headers != nullptr ? static_cast<DWORD>(-1) : 0,
                             body.empty() ? nullptr : const_cast<char*>(body.data()),
                             static_cast<DWORD>(body.size())) != FALSE;
    return sent_;
  }

  // The same send made on a thread of the system's pool while this thread
  // waits for it, the way a client must make it when the send's own wait
  // has to end at a deadline (Wine's WinINet bounds neither the connect nor
  // a TLS handshake): what the hand-over alone costs, with the cheapest
  // wait there is (a slim lock and a condition variable).
  bool SendHandedOver(const wchar_t* headers, const std::string& body) {
    Handover handover{this, headers, &body};
    if (!TrySubmitThreadpoolCallback(&SendOnPool, &handover, nullptr)) return false;
    AcquireSRWLockExclusive(&handover.lock);
    while (!handover.done) {
      SleepConditionVariableSRW(&handover.done_changed, &handover.lock, INFINITE, 0);
    }
    ReleaseSRWLockExclusive(&handover.lock);
    return sent_;
  }

  bool sent() const { return sent_; }
  HINTERNET handle() const { return request_; }

  // Reads the whole body in chunks of 8192 bytes, as the library does; its
  // length in bytes.
  std::size_t ReadBody(std::size_t reserve = 0) {
    std::vector<char> body;
    body.reserve(reserve);
    char chunk[8192];
    DWORD got = 0;
    while (InternetReadFile(request_, chunk, sizeof chunk, &got) && got > 0) {
      body.insert(body.end(), chunk, chunk + got);
    }
    return body.size();
  }

 private:
  struct Handover {
    BareRequest* request;
    const wchar_t* headers;
    const std::string* body;
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE done_changed = CONDITION_VARIABLE_INIT;
    bool done = false;
  };

  static void CALLBACK SendOnPool(PTP_CALLBACK_INSTANCE, void* context) {
    Handover& handover = *static_cast<Handover*>(context);
    handover.request->Send(handover.headers, *handover.body);
    AcquireSRWLockExclusive(&handover.lock);
    handover.done = true;
    ReleaseSRWLockExclusive(&handover.lock);
    WakeConditionVariable(&handover.done_changed);
  }

  HINTERNET root_ = nullptr;
  HINTERNET connection_ = nullptr;
  HINTERNET request_ = nullptr;
  bool sent_ = false;
};

// What the library's threaded transfer sends: no agent, its flags and fixed
// headers, then `extra_header_lines` (narrow, each ending in CR LF); a POST
// when there is a body.
class BareTransferRequest : public BareRequest {
 public:
  enum class SendOn { kThisThread, kPoolThread };

  explicit BareTransferRequest(const std::wstring& path_and_query,
                               const std::string& body = std::string(),
                               const std::string& extra_header_lines = std::string(),
                               SendOn send_on = SendOn::kThisThread)
      : BareRequest(L"", corvel::e2e::kHttpPort, body.empty() ? L"GET" : L"POST", path_and_query,
                    INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                        INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_AUTH | INTERNET_FLAG_NO_UI) {
    HttpAddRequestHeadersW(handle(),
                           L"Accept: */*\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0; "
                           L"Windows NT 5.1)\r\nConnection:close\r\n",
                           static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE);
    if (!extra_header_lines.empty()) {
      HttpAddRequestHeadersA(handle(), extra_header_lines.c_str(), static_cast<DWORD>(-1),
                             HTTP_ADDREQ_FLAG_ADD);
    }
    if (send_on == SendOn::kPoolThread) {
      const std::string own(body);
      SendHandedOver(nullptr, own);
    } else {
      Send(nullptr, body);
    }
  }
};

// The name the download and switch hosts know it by.
using BareGetRequest = BareTransferRequest;

// What a client of the data API reads of an answer before it can use it:
// the status, the announced length (which tells a cut body from a whole
// one), the named headers and the body. A request that never looked at its
// answer would leave the library alone with work that is the protocol's.
struct BareAnswer {
  DWORD status = 0;
  std::vector<std::string> headers;  // values of the names asked for; empty when absent
  std::size_t bytes = 0;
};

// The first occurrence of response header `name`; empty when absent.
inline std::string CustomHeader(HINTERNET request, const char* name) {
  char buffer[520];
  std::strncpy(buffer, name, sizeof buffer - 1);
  buffer[sizeof buffer - 1] = '\0';
  DWORD length = sizeof buffer;
  DWORD index = 0;
  if (!HttpQueryInfoA(request, HTTP_QUERY_CUSTOM, buffer, &length, &index)) return std::string();
  return std::string(buffer, length);
}

inline BareAnswer ReadAnswer(BareRequest& request, const std::vector<const char*>& header_names) {
  BareAnswer answer;
  wchar_t number[128];
  DWORD length = sizeof number;
  if (request.sent() &&
      HttpQueryInfoW(request.handle(), HTTP_QUERY_STATUS_CODE, number, &length, nullptr)) {
    answer.status = std::wcstoul(number, nullptr, 10);
  }
  if (answer.status != HTTP_STATUS_OK) return answer;
  length = sizeof number;
  const DWORD announced =
      HttpQueryInfoW(request.handle(), HTTP_QUERY_CONTENT_LENGTH, number, &length, nullptr)
          ? std::wcstoul(number, nullptr, 10)
          : 0;
  for (const char* name : header_names) {
    answer.headers.push_back(CustomHeader(request.handle(), name));
  }
  answer.bytes = request.ReadBody(announced);
  return answer;
}

// The MD5 of `bytes` as 32 lower-case hex digits, by the system's
// CryptoAPI (one provider for the process, as a client would keep it);
// empty when the provider refuses.
inline std::string CryptoApiMd5Hex(const std::string& bytes) {
  static const HCRYPTPROV provider = [] {
    HCRYPTPROV p = 0;
    return CryptAcquireContextW(&p, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ? p : 0;
  }();
  HCRYPTHASH hash = 0;
  if (provider == 0 || !CryptCreateHash(provider, CALG_MD5, 0, 0, &hash)) return std::string();
  BYTE digest[16];
  DWORD length = sizeof digest;
  const bool made =
      CryptHashData(hash, reinterpret_cast<const BYTE*>(bytes.data()),
                    static_cast<DWORD>(bytes.size()), 0) &&
      CryptGetHashParam(hash, HP_HASHVAL, digest, &length, 0) && length == sizeof digest;
  CryptDestroyHash(hash);
  if (!made) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (BYTE b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

}  // namespace corvel::bench

#endif  // CORVEL_BENCH_WINE_BARE_WININET_H_
