#ifndef CORVEL_BENCH_WINE_BARE_WININET_H_
#define CORVEL_BENCH_WINE_BARE_WININET_H_

// The baseline of the Windows benchmarks: what the library's transfer does
// for one GET, without the library (the same handles, flags and fixed
// headers), and the median the figures are reported as.

#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "devserver_admin.h"

namespace corvel::bench {

class BareGetRequest {
 public:
  explicit BareGetRequest(const std::wstring& path_and_query) {
    root_ = InternetOpenW(L"", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    connection_ = InternetConnectW(root_, L"localhost", corvel::e2e::kHttpPort, nullptr, nullptr,
                                   INTERNET_SERVICE_HTTP, 0, 0);
    request_ = HttpOpenRequestW(connection_, L"GET", path_and_query.c_str(), L"HTTP/1.0", nullptr,
                                nullptr,
                                INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                                    INTERNET_FLAG_NO_AUTH | INTERNET_FLAG_NO_UI,
                                0);
    HttpAddRequestHeadersW(request_,
                           L"Accept: */*\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0; "
                           L"Windows NT 5.1)\r\nConnection:close\r\n",
                           static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE);
    sent_ = HttpSendRequestW(request_, nullptr, 0, nullptr, 0) != FALSE;
  }
  BareGetRequest(const BareGetRequest&) = delete;
  BareGetRequest& operator=(const BareGetRequest&) = delete;
  ~BareGetRequest() {
    InternetCloseHandle(request_);
    InternetCloseHandle(connection_);
    InternetCloseHandle(root_);
  }

  bool sent() const { return sent_; }
  HINTERNET handle() const { return request_; }

  // Reads the whole body the way the transfer does; its length in bytes.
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
  HINTERNET root_ = nullptr;
  HINTERNET connection_ = nullptr;
  HINTERNET request_ = nullptr;
  bool sent_ = false;
};

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace corvel::bench

#endif  // CORVEL_BENCH_WINE_BARE_WININET_H_
