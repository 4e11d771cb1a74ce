#ifndef CORVEL_BENCH_WINE_BENCH_OUTPUT_H_
#define CORVEL_BENCH_WINE_BENCH_OUTPUT_H_

// What every Windows benchmark host shares: its options, the points it
// measures written as machine-readable lines for bench/report.py, timing,
// the process's memory counters and copies of itself run as children.

#include <windows.h>
#include <psapi.h>

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace corvel::bench {

using Clock = std::chrono::steady_clock;

inline double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <typename Body>
double TimeMilliseconds(Body&& body) {
  const auto start = Clock::now();
  body();
  return MillisecondsSince(start);
}

// The command line: "--quick" asks for few rounds, "--NAME a,b,c" gives a
// list of whole numbers, "--NAME text" a value.
class Options {
 public:
  Options(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--quick") {
        quick_ = true;
      } else if (arg.rfind("--", 0) == 0 && i + 1 < argc) {
        names_.push_back(arg.substr(2));
        values_.push_back(argv[++i]);
      } else {
        positional_.push_back(arg);
      }
    }
  }

  bool quick() const { return quick_; }
  const std::vector<std::string>& positional() const { return positional_; }

  std::string Text(const std::string& name, const std::string& fallback = std::string()) const {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) return values_[i];
    }
    return fallback;
  }

  std::vector<long long> Numbers(const std::string& name,
                                 const std::vector<long long>& fallback) const {
    const std::string text = Text(name);
    if (text.empty()) return fallback;
    std::vector<long long> numbers;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) numbers.push_back(std::atoll(item.c_str()));
    return numbers;
  }

  // `full` rounds normally, `quick` with --quick.
  int Rounds(int full, int quick) const { return quick_ ? quick : full; }

 private:
  bool quick_ = false;
  std::vector<std::string> names_, values_, positional_;
};

// One measured point, printed as "@ " and compact JSON on a line of its own.
inline void Emit(const Json::Value& point) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = false;
  std::printf("@ %s\n", Json::writeString(builder, point).c_str());
  std::fflush(stdout);
}

inline Json::Value Samples(const std::vector<double>& values) {
  Json::Value list(Json::arrayValue);
  for (double v : values) list.append(v);
  return list;
}

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A point of a curve with both sides timed in the same run: prints a line
// for the reader and emits the samples, in milliseconds. `extra` members
// (sizes, counts) join the point.
// `bare_handed_over`, when given: the bare side with each send made on a
// pool thread, from bytes of its own, as a send that may outlive its caller
// must be made; what the hand-over costs apart from the library's own work.
inline void EmitTimes(const std::string& curve, double x, const std::vector<double>& library,
                      const std::vector<double>& bare, Json::Value extra = Json::Value(),
                      const std::vector<double>& bare_handed_over = {}) {
  std::printf("%-16s %12.0f  library %9.3f ms  bare %9.3f ms  ratio %.3f\n", curve.c_str(), x,
              Median(library), Median(bare), Median(library) / Median(bare));
  Json::Value point = extra.isObject() ? extra : Json::Value(Json::objectValue);
  point["curve"] = curve;
  point["x"] = x;
  point["library_ms"] = Samples(library);
  point["bare_ms"] = Samples(bare);
  if (!bare_handed_over.empty()) {
    std::printf("%-16s %12.0f  bare, its sends handed over %9.3f ms  library / it %.3f\n",
                curve.c_str(), x, Median(bare_handed_over),
                Median(library) / Median(bare_handed_over));
    point["bare_handed_over_ms"] = Samples(bare_handed_over);
  }
  Emit(point);
}

struct Memory {
  double peak_working_set_mib = 0;
  double peak_private_mib = 0;
  double working_set_mib = 0;
};

inline Memory ProcessMemory() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                       sizeof counters);
  Memory memory;
  memory.peak_working_set_mib = counters.PeakWorkingSetSize / 1048576.0;
  memory.peak_private_mib = counters.PeakPagefileUsage / 1048576.0;
  memory.working_set_mib = counters.WorkingSetSize / 1048576.0;
  return memory;
}

// Runs this program again with `arguments` appended and returns what it
// wrote to its standard output; empty when it could not start or failed.
inline std::string RunSelf(const std::string& arguments) {
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string command = "\"" + std::string(path) + "\" " + arguments;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return std::string();
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process);
  CloseHandle(write_end);
  std::string output;
  DWORD code = 1;
  if (started) {
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) && got > 0) {
      output.append(chunk, got);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(read_end);
  return code == 0 ? output : std::string();
}

// The JSON object a child printed as its last "@ " line; null when none.
inline Json::Value ChildPoint(const std::string& output) {
  const std::size_t at = output.rfind("@ ");
  if (at == std::string::npos) return Json::Value();
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value point;
  const std::string text = output.substr(at + 2);
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &point, &errors)) return Json::Value();
  return point;
}

}  // namespace corvel::bench

#endif  // CORVEL_BENCH_WINE_BENCH_OUTPUT_H_
