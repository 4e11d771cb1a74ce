// IncrementGetAppStat2 against a bare WinINet GET of the same URL, under
// Wine against the development server: host threads (a list of counts)
// each making calls for a fixed time, aggregate calls per second on both
// sides (at one thread, the two call by call in turn); and the first
// switch call of a process, which builds the identity blob, against the
// later ones. Run by bench/run-wine-bench.
//
//   switch_bench.exe [--quick] --threads T,T,... [--seconds S]
//
// The first call can only be seen once per process, so the host runs copies
// of itself (--first-call) and collects what each measured.
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvel/corvel.h"
#include "bare_wininet.h"
#include "bench_output.h"
#include "devserver_admin.h"

namespace {

using corvel::bench::Clock;
using corvel::bench::Median;
using corvel::bench::MillisecondsSince;

const wchar_t kApp[] = L"bench.switch";
const wchar_t kUser[] = L"bench";

// What the library's transfer does for one GET, without the library, and
// the reading of the answer that any client of the data API needs.
corvel::bench::BareAnswer BareGet(
    const std::wstring& path_and_query,
    corvel::bench::BareGetRequest::SendOn send_on = corvel::bench::BareGetRequest::SendOn::kThisThread) {
  corvel::bench::BareGetRequest bare(path_and_query, std::string(), std::string(), send_on);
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

// The URL the library asked, once the bare GET of it was answered as the
// library's call was.
std::wstring PrepareUrl(const corvel::e2e::DevServerAdmin& admin) {
  if (LibraryGet() != 1) throw std::runtime_error("the library's switch call failed");
  const std::wstring url = LastSwitchGet(admin);
  const corvel::bench::BareAnswer first = BareGet(url);
  if (first.status != HTTP_STATUS_OK || first.headers[0] != "1" || first.headers[1].empty() ||
      first.bytes == 0) {
    throw std::runtime_error("the bare GET got status " + std::to_string(first.status) +
                             ", API-RESULT \"" +
                             (first.headers.empty() ? std::string() : first.headers[0]) + "\"");
  }
  return url;
}

// `threads` threads each making `call` until `seconds` have passed:
// successful calls per second, all threads together; failures counted.
template <typename Call>
double CallsPerSecond(int threads, double seconds, int* failures, Call&& call) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      while (!go) std::this_thread::yield();
      while (!stop) {
        if (call()) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  const auto start = Clock::now();
  go = true;
  Sleep(static_cast<DWORD>(seconds * 1000));
  stop = true;
  for (std::thread& t : pool) t.join();
  // Calls still running when the time was up end after it, and count.
  const double elapsed = MillisecondsSince(start) / 1000.0;
  *failures += static_cast<int>(failed);
  return static_cast<double>(done) / elapsed;
}

// One thread making each call of `calls` in turn until `seconds` have
// passed, each call timed: each one's calls per second of its own time. At
// one thread the machine's drift over a phase of seconds is larger than the
// difference measured; call by call it hits all alike.
template <typename Call, std::size_t kCount>
void AlternatingCallsPerSecond(double seconds, int* failures, Call (&calls)[kCount],
                               double (&calls_s)[kCount]) {
  double milliseconds[kCount] = {};
  long rounds = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    for (std::size_t i = 0; i < kCount; ++i) {
      const auto start = Clock::now();
      if (!calls[i]()) ++*failures;
      milliseconds[i] += MillisecondsSince(start);
    }
    ++rounds;
  }
  for (std::size_t i = 0; i < kCount; ++i) calls_s[i] = rounds * 1000.0 / milliseconds[i];
}

// How many requests the server saw for each of a few library calls: the
// bare side makes one, so more would be work it does not do.
double RequestsPerCall(const corvel::e2e::DevServerAdmin& admin) {
  constexpr int kCalls = 5;
  admin.ClearLog();
  for (int i = 0; i < kCalls; ++i) LibraryGet();
  const double requests = static_cast<double>(admin.Log(0).size()) / kCalls;
  admin.ClearLog();
  return requests;
}

void Threads(const corvel::bench::Options& options, const corvel::e2e::DevServerAdmin& admin) {
  const std::wstring url = PrepareUrl(admin);
  const double requests_per_call = RequestsPerCall(admin);
  std::printf("server requests per library switch call: %.2f\n", requests_per_call);
  const double seconds = std::atof(options.Text("seconds", options.quick() ? "0.3" : "3").c_str());
  // Past a few threads both sides meet the development server's ceiling,
  // where runs vary most: more and longer rounds.
  const int rounds = options.Rounds(3, 1);
  for (long long threads : options.Numbers("threads", {})) {
    std::vector<double> library, bare, bare_handed_over;
    int failures = 0;
    const auto library_call = [] { return LibraryGet() == 1; };
    const auto bare_call = [&] {
      const corvel::bench::BareAnswer answer = BareGet(url);
      return answer.status == HTTP_STATUS_OK && answer.headers[0] == "1";
    };
    if (threads == 1) {
      // The third side is the bare GET with its send handed to a pool
      // thread: what the hand-over the library's bound needs costs by
      // itself, apart from the library's own work.
      std::function<bool()> calls[] = {
          library_call, bare_call, [&] {
            const corvel::bench::BareAnswer answer =
                BareGet(url, corvel::bench::BareGetRequest::SendOn::kPoolThread);
            return answer.status == HTTP_STATUS_OK && answer.headers[0] == "1";
          }};
      for (int i = 0; i < rounds; ++i) {
        double calls_s[3] = {};
        AlternatingCallsPerSecond(3 * seconds, &failures, calls, calls_s);
        library.push_back(calls_s[0]);
        bare.push_back(calls_s[1]);
        bare_handed_over.push_back(calls_s[2]);
      }
    }
    // In turns first, so that drift on the machine hits both alike.
    for (int i = 0; threads != 1 && i < 2 * rounds; ++i) {
      if (i % 2 == (i / 2) % 2) {
        library.push_back(
            CallsPerSecond(static_cast<int>(threads), seconds, &failures, library_call));
      } else {
        bare.push_back(CallsPerSecond(static_cast<int>(threads), seconds, &failures, bare_call));
      }
    }
    std::printf("%-16s %12lld  library %9.0f calls/s  bare %9.0f calls/s  ratio %.3f  "
                "(%d failed)\n",
                "threads", threads, Median(library), Median(bare), Median(library) / Median(bare),
                failures);
    if (!bare_handed_over.empty()) {
      std::printf("%-16s %12lld  bare, its send handed over %9.0f calls/s  library / it %.3f\n",
                  "threads", threads, Median(bare_handed_over),
                  Median(library) / Median(bare_handed_over));
    }
    Json::Value point;
    point["curve"] = "threads";
    point["x"] = static_cast<double>(threads);
    point["seconds"] = seconds;
    point["library_calls_s"] = corvel::bench::Samples(library);
    point["bare_calls_s"] = corvel::bench::Samples(bare);
    if (!bare_handed_over.empty()) {
      point["bare_handed_over_calls_s"] = corvel::bench::Samples(bare_handed_over);
    }
    point["failures"] = failures;
    point["library_requests_per_call"] = requests_per_call;
    corvel::bench::Emit(point);
  }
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
  const std::string output = corvel::bench::RunSelf("--first-call");
  int result = 0;
  return std::sscanf(output.c_str(), "%d %lf %lf", &result, first, later) == 3 && result == 1;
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
              "processes)\n",
              "first switch call", Median(first), Median(later), Median(first) - Median(later),
              processes);
  Json::Value point;
  point["curve"] = "first_switch_call";
  point["first_ms"] = corvel::bench::Samples(first);
  point["later_ms"] = corvel::bench::Samples(later);
  corvel::bench::Emit(point);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--first-call") == 0) return FirstCallChild(20);
  const corvel::bench::Options options(argc, argv);
  try {
    // Something for the lists to hold.
    if (IncrementEnableApp2(kApp, kUser, 1, 0) != 1 ||
        IncrementSetAppString(kApp, kUser, L"bench", L"0", 0) != 1) {
      throw std::runtime_error("storing a switch and a string failed");
    }
    corvel::e2e::DevServerAdmin admin;
    Threads(options, admin);
    CompareFirstCall(options.Rounds(9, 3));
  } catch (const std::exception& problem) {
    std::printf("switch bench: %s\n", problem.what());
    return 1;
  }
  return 0;
}
