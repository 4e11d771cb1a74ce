// IncrementDataUploadW of 4 MiB against a bare WinINet POST of the same
// bytes to the same URL, under Wine against the development server. Run by
// bench/run-wine-bench.
//
// Every upload replaces the whole set, so the server keeps one unit however
// many rounds run; its request log keeps part of each body, so it is
// emptied after every round, outside the timed part.
#include <windows.h>
#include <wininet.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "corvel/corvel.h"
#include "bare_wininet.h"
#include "devserver_admin.h"

namespace {

using Clock = std::chrono::steady_clock;

const wchar_t kApp[] = L"bench.upload";
const wchar_t kUser[] = L"bench";
constexpr std::size_t kBodyBytes = 4 * 1024 * 1024;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// 4 MiB of varied bytes.
std::string BenchData() {
  std::string data(kBodyBytes, '\0');
  unsigned state = 12345;
  for (char& c : data) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return data;
}

int32_t LibraryUpload(const std::string& data) {
  NetSessionData unit{};
  unit.size = CORVEL_SESSION_DATA_SIZE;
  unit.fullData = 1;
  unit.data = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
  unit.dataLength = static_cast<int32_t>(data.size());
  unit.version[0] = L'0';
  NetSvReturnInfo* info = nullptr;
  const int32_t result = IncrementDataUploadW(kApp, kUser, 0, &unit, &info);
  FreeNetSvReturnInfo(info);
  return result;
}

// The last upload the server saw: its path and query, and its Ext-Data line
// as it arrived (the logged value keeps whatever followed the colon).
struct LoggedUpload {
  std::wstring url;
  std::string ext_data_line;
};

LoggedUpload LastUpload(const corvel::e2e::DevServerAdmin& admin) {
  const Json::Value log = admin.Log(0);
  for (Json::ArrayIndex i = log.size(); i-- > 0;) {
    const std::string query = log[i]["query"].asString();
    if (query.find("m=dataUpload") == std::string::npos) continue;
    LoggedUpload upload;
    const std::string path = log[i]["path"].asString() + "?" + query;
    upload.url.assign(path.begin(), path.end());
    for (const Json::Value& header : log[i]["headers"]) {
      if (header[0].asString() == "Ext-Data") {
        upload.ext_data_line = "Ext-Data:" + header[1].asString() + "\r\n";
      }
    }
    return upload;
  }
  return LoggedUpload();
}

corvel::bench::BareAnswer BareUpload(const LoggedUpload& upload, const std::string& data) {
  corvel::bench::BareTransferRequest request(upload.url, data, upload.ext_data_line);
  return corvel::bench::ReadAnswer(request, {"API-RESULT", "API-VERIFY", "vt"});
}

void Compare(int rounds, double goal) {
  const char what[] = "4 MiB upload";
  corvel::e2e::DevServerAdmin admin;
  const std::string data = BenchData();
  admin.ClearLog();
  if (LibraryUpload(data) != 1) {  // warm-up, and the URL to repeat
    std::printf("%s: the library's upload failed\n", what);
    return;
  }
  const LoggedUpload upload = LastUpload(admin);
  admin.ClearLog();
  if (upload.url.empty() || upload.ext_data_line.empty()) {
    std::printf("%s: the server's log holds no upload with an Ext-Data header\n", what);
    return;
  }
  // The repeated request must be accepted as the library's was, or the two
  // times are not of the same work.
  const corvel::bench::BareAnswer first = BareUpload(upload, data);
  if (first.status != HTTP_STATUS_OK || first.headers[0] != "1" || first.headers[1].empty() ||
      first.bytes == 0) {
    std::printf("%s: the bare POST got status %lu, API-RESULT \"%s\"\n", what,
                static_cast<unsigned long>(first.status),
                first.headers.empty() ? "" : first.headers[0].c_str());
    return;
  }
  // Interleaved, so that drift on the machine hits both alike, and in turns
  // first after the log was emptied, which slows the next upload a little.
  std::vector<double> library, bare;
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      const auto start = Clock::now();
      if ((i + turn) % 2 == 0) {
        if (LibraryUpload(data) != 1) ++failures;
        library.push_back(MillisecondsSince(start));
      } else {
        const corvel::bench::BareAnswer answer = BareUpload(upload, data);
        bare.push_back(MillisecondsSince(start));
        if (answer.status != HTTP_STATUS_OK || answer.headers[0] != "1") ++failures;
      }
    }
    admin.ClearLog();
  }
  if (failures > 0) {
    std::printf("%s: %d of %d uploads were refused; no figures\n", what, failures, 2 * rounds);
    return;
  }
  corvel::bench::ReportRatio(what, library, bare, goal);
}

}  // namespace

int main() {
  try {
    Compare(30, 1.15);
  } catch (const std::exception& problem) {
    std::printf("upload bench: %s\n", problem.what());
    return 1;
  }
  return 0;
}
