// IncrementGetAppStat2 against a bare WinINet GET of the same URL, under
// Wine against the development server; and the first switch call of a
// process, which builds the identity blob, against the later ones. Run by
// bench/run-wine-bench.
//
// The first call can only be seen once per process, so the host runs copies
// of itself (--first-call) and collects what each measured.
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvel/corvel.h"
#include "bare_wininet.h"
#include "devserver_admin.h"

namespace {

using Clock = std::chrono::steady_clock;
using corvel::bench::Median;

const wchar_t kApp[] = L"bench.switch";
const wchar_t kUser[] = L"bench";

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What the library's transfer does for one GET, without the library, and
// the reading of the answer that any client of the data API needs.
corvel::bench::BareAnswer BareGet(const std::wstring& path_and_query) {
  corvel::bench::BareGetRequest bare(path_and_query);
  return corvel::bench::ReadAnswer(bare, {"API-RESULT", "API-VERIFY"});
}

int32_t LibraryGet() {
  NetAppStatus2* switches = nullptr;
  int32_t count = 0;
  const int32_t result = IncrementGetAppStat2(kApp, kUser, &switches, &count, 0);
  FreeNetAppStatus2(switches);
  return result;
}

// The path and query of the last switch list request the server saw.
std::wstring LastSwitchGet(const corvel::e2e::DevServerAdmin& admin) {
  const Json::Value log = admin.Log(0);
  for (Json::ArrayIndex i = log.size(); i-- > 0;) {
    const std::string query = log[i]["query"].asString();
    if (query.rfind("a=switch&m=get&", 0) == 0 && query.find("&data=") != std::string::npos) {
      const std::string path = log[i]["path"].asString() + "?" + query;
      return std::wstring(path.begin(), path.end());
    }
  }
  return std::wstring();
}

void CompareRoundTrip(int rounds, double goal) {
  corvel::e2e::DevServerAdmin admin;
  if (LibraryGet() != 1) {  // warm-up, and the URL to repeat
    std::printf("switch list round trip: the library's call failed\n");
    return;
  }
  const std::wstring url = LastSwitchGet(admin);
  // The repeated request must get the answer the library got, or the two
  // times are not of the same work.
  const corvel::bench::BareAnswer first = BareGet(url);
  if (first.status != HTTP_STATUS_OK || first.headers[0] != "1" || first.headers[1].empty() ||
      first.bytes == 0) {
    std::printf("switch list round trip: the bare GET got status %lu, API-RESULT \"%s\"\n",
                static_cast<unsigned long>(first.status),
                first.headers.empty() ? "" : first.headers[0].c_str());
    return;
  }
  // Interleaved, so that drift on the machine hits both alike.
  std::vector<double> library, bare;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    LibraryGet();
    library.push_back(MillisecondsSince(start));
    start = Clock::now();
    BareGet(url);
    bare.push_back(MillisecondsSince(start));
  }
  corvel::bench::ReportRatio("switch list round trip", library, bare, goal);
}

// In a fresh process: the stamp from a call that builds no blob, then the
// first switch call (which builds it) and later ones. Prints both times.
int FirstCallChild(int later_rounds) {
  NetAppString* strings = nullptr;
  int32_t count = 0;
  IncrementGetAppString(kApp, kUser, &strings, &count, 0);
  FreeNetAppStatus3(strings);
  auto start = Clock::now();
  const int32_t first_result = LibraryGet();
  const double first = MillisecondsSince(start);
  std::vector<double> later;
  for (int i = 0; i < later_rounds; ++i) {
    start = Clock::now();
    LibraryGet();
    later.push_back(MillisecondsSince(start));
  }
  std::printf("%d %.4f %.4f\n", first_result, first, Median(later));
  return first_result == 1 ? 0 : 1;
}

// Runs this program with --first-call and reads the line it prints.
bool RunChild(double* first, double* later) {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(path) + L"\" --first-call";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return false;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process);
  CloseHandle(write_end);
  std::string output;
  if (started) {
    char chunk[256];
    DWORD got = 0;
    while (ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) && got > 0) {
      output.append(chunk, got);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(read_end);
  int result = 0;
  return started && std::sscanf(output.c_str(), "%d %lf %lf", &result, first, later) == 3 &&
         result == 1;
}

void CompareFirstCall(int processes) {
  std::vector<double> first, later;
  for (int i = 0; i < processes; ++i) {
    double f = 0, l = 0;
    if (!RunChild(&f, &l)) {
      std::printf("first switch call: a child process failed\n");
      return;
    }
    first.push_back(f);
    later.push_back(l);
  }
  std::printf("%-28s first %8.2f ms  later %8.2f ms  first - later %+.2f ms (median of %d "
              "processes; reported, no goal)\n",
              "first switch call", Median(first), Median(later), Median(first) - Median(later),
              processes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--first-call") == 0) return FirstCallChild(20);
  // Something for the lists to hold.
  if (IncrementEnableApp2(kApp, kUser, 1, 0) != 1 ||
      IncrementSetAppString(kApp, kUser, L"bench", L"0", 0) != 1) {
    std::printf("switch bench: storing a switch and a string failed\n");
    return 1;
  }
  CompareRoundTrip(60, 1.10);
  CompareFirstCall(9);
  return 0;
}
