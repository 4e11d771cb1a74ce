// IncrementDataGetW against a bare WinINet GET of the same URL, under Wine
// against the development server: a small answer's round trip, and a 5 MiB
// download with the process's peak private bytes. Run by bench/run-wine-bench,
// which seeds the units "bench.small" and "bench.large" for user "bench".
#include <windows.h>
#include <psapi.h>
#include <wininet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "corvel/corvel.h"
#include "bare_wininet.h"
#include "devserver_admin.h"

namespace {

using Clock = std::chrono::steady_clock;
using corvel::bench::Median;

std::size_t BareGet(const std::wstring& path_and_query) {
  corvel::bench::BareGetRequest request(path_and_query);
  return request.sent() ? request.ReadBody() : 0;
}

int32_t LibraryGet(const wchar_t* app, std::size_t* bytes) {
  NetSessionData* records = nullptr;
  int32_t count = 0;
  NetSvReturnInfo* info = nullptr;
  const int32_t result =
      IncrementDataGetW(app, L"bench", 0, nullptr, nullptr, &records, &count, &info);
  *bytes = 0;
  for (int32_t i = 0; i < count; ++i) *bytes += static_cast<std::size_t>(records[i].dataLength);
  FreeNetSessionData(records, count);
  FreeNetSvReturnInfo(info);
  return result;
}

// The path and query of the last data request the server saw.
std::wstring LastDataRequest(const corvel::e2e::DevServerAdmin& admin) {
  const Json::Value log = admin.Log(0);
  for (Json::ArrayIndex i = log.size(); i-- > 0;) {
    const std::string query = log[i]["query"].asString();
    if (query.find("m=dataGet") != std::string::npos) {
      const std::string path = log[i]["path"].asString() + "?" + query;
      return std::wstring(path.begin(), path.end());
    }
  }
  return std::wstring();
}

template <typename Body>
double MedianMilliseconds(int rounds, Body&& body) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return Median(times);
}

struct Memory {
  double peak_private_mib;
  double peak_working_set_mib;
};

Memory PeakMemory() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                       sizeof counters);
  return {counters.PeakPagefileUsage / 1048576.0, counters.PeakWorkingSetSize / 1048576.0};
}

void Compare(const char* what, int rounds, const wchar_t* app, double goal) {
  corvel::e2e::DevServerAdmin admin;
  std::size_t bytes = 0;
  if (LibraryGet(app, &bytes) != 1) {  // warm-up, and the URL to repeat
    std::printf("%s: the library's download failed\n", what);
    return;
  }
  const std::wstring url = LastDataRequest(admin);
  BareGet(url);
  // Interleaved, so that drift on the machine hits both alike.
  std::vector<double> library, bare;
  for (int i = 0; i < rounds; ++i) {
    library.push_back(MedianMilliseconds(1, [&] { LibraryGet(app, &bytes); }));
    bare.push_back(MedianMilliseconds(1, [&] { BareGet(url); }));
  }
  corvel::bench::ReportRatio(what, library, bare, goal);
}

}  // namespace

int main() {
  // The units are seeded by bench/run-wine-bench, so that building a 5 MiB
  // request here does not raise this process's peak before it is measured.
  Compare("small answer round trip", 60, L"bench.small", 1.10);
  const Memory before = PeakMemory();
  Compare("5 MiB download", 10, L"bench.large", 1.20);
  const Memory after = PeakMemory();
  // The process starts with Wine's own baseline; what the downloads add is
  // what the goal of three times the body (15 MiB) is about. Wine keeps the
  // private-bytes counter only roughly, so the working set counts too; both
  // include the bare transfer's buffers, so they bound the library's share.
  const double added_private = after.peak_private_mib - before.peak_private_mib;
  const double added_working = after.peak_working_set_mib - before.peak_working_set_mib;
  const double added = std::max(added_private, added_working);
  std::printf("peak private bytes %.1f MiB (+%.1f over the 5 MiB runs), peak working set %.1f MiB "
              "(+%.1f): the large runs add at most %.1f MiB (goal under 15) %s\n",
              after.peak_private_mib, added_private, after.peak_working_set_mib, added_working,
              added, added < 15.0 ? "met" : "MISSED");
  return 0;
}
