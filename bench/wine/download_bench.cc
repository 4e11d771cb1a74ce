// IncrementDataGetW against a bare WinINet GET of the same URL, under Wine
// against the development server, as two curves: answer sizes (time, and
// the peak working set of a fresh process making one such call), and the
// record count of a 1 MiB answer (time, and memory against the host
// array's own size and the least that array costs). Run by bench/run-wine-bench, which seeds the units:
// app "bench.size.S" answers exactly S bytes in one record, app
// "bench.records.N" answers N records of one length that fill 1 MiB.
//
//   download_bench.exe [--quick] --sizes S,S,... --records N,N,...
//   download_bench.exe --child library|bare --app A --warm A [--url U --warm-url U]
#include <windows.h>
#include <wininet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvel/corvel.h"
#include "bare_wininet.h"
#include "bench_output.h"
#include "devserver_admin.h"

namespace {

using corvel::bench::Emit;
using corvel::bench::EmitTimes;
using corvel::bench::Options;
using corvel::bench::TimeMilliseconds;

const wchar_t kUser[] = L"bench";
// What one record of a size unit carries besides its data: the eight-byte
// prefix, "type:1\r\nversion:1" (17 bytes) and the blank line.
constexpr long long kSizeRecordOverhead = 8 + 17 + 4;

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

struct Got {
  int32_t result = 0;
  int32_t count = 0;
  long long data_bytes = 0;
};

Got LibraryGet(const std::wstring& app) {
  NetSessionData* records = nullptr;
  NetSvReturnInfo* info = nullptr;
  Got got;
  got.result = IncrementDataGetW(app.c_str(), kUser, 0, nullptr, nullptr, &records, &got.count,
                                 &info);
  for (int32_t i = 0; i < got.count; ++i) got.data_bytes += records[i].dataLength;
  FreeNetSessionData(records, got.count);
  FreeNetSvReturnInfo(info);
  return got;
}

// The body's length in bytes; 0 when the request failed.
std::size_t BareGet(const std::wstring& path_and_query) {
  corvel::bench::BareGetRequest request(path_and_query);
  return corvel::bench::ReadAnswer(request, {"API-RESULT", "API-VERIFY"}).bytes;
}

// The path and query of the last data request the server saw.
std::string LastDataRequest(const corvel::e2e::DevServerAdmin& admin) {
  const Json::Value log = admin.Log(0);
  for (Json::ArrayIndex i = log.size(); i-- > 0;) {
    const std::string query = log[i]["query"].asString();
    if (query.find("m=dataGet") != std::string::npos) return log[i]["path"].asString() + "?" + query;
  }
  return std::string();
}

// A library call that got what was seeded, and the URL to repeat bare, or
// an exception saying what went wrong.
std::string Prepare(const corvel::e2e::DevServerAdmin& admin, const std::string& app,
                    int32_t count, long long data_bytes, std::size_t body_bytes) {
  admin.ClearLog();
  const Got got = LibraryGet(Wide(app));
  if (got.result != 1 || got.count != count || got.data_bytes != data_bytes) {
    throw std::runtime_error(app + ": the library's download got result " +
                             std::to_string(got.result) + ", " + std::to_string(got.count) +
                             " records of " + std::to_string(got.data_bytes) + " bytes");
  }
  const std::string url = LastDataRequest(admin);
  if (url.empty() || BareGet(Wide(url)) != body_bytes) {
    throw std::runtime_error(app + ": the bare GET did not get the " +
                             std::to_string(body_bytes) + " bytes the library was sent");
  }
  admin.ClearLog();
  return url;
}

// Interleaved, in turns first, so that drift on the machine hits both alike.
void TimeBoth(int rounds, const std::string& app, const std::string& url, int32_t count,
              long long data_bytes, std::size_t body_bytes, std::vector<double>& library,
              std::vector<double>& bare) {
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((i + turn) % 2 == 0) {
        Got got;
        library.push_back(TimeMilliseconds([&] { got = LibraryGet(Wide(app)); }));
        if (got.result != 1 || got.count != count || got.data_bytes != data_bytes) ++failures;
      } else {
        std::size_t bytes = 0;
        bare.push_back(TimeMilliseconds([&] { bytes = BareGet(Wide(url)); }));
        if (bytes != body_bytes) ++failures;
      }
    }
  }
  if (failures > 0) {
    throw std::runtime_error(app + ": " + std::to_string(failures) + " downloads went wrong");
  }
}

// What handing the host `count` records of `data_each` bytes costs at the
// least, the median of `repeats`: the zeroed array of fixed-size records
// with each record's fields touched, and a block of data for each, filled;
// then all of it given back.
double FloorMilliseconds(long long count, long long data_each, int repeats) {
  std::vector<double> times;
  const std::string fill(static_cast<std::size_t>(data_each), 'r');
  for (int i = 0; i < repeats; ++i) {
    times.push_back(TimeMilliseconds([&] {
      auto* array = static_cast<NetSessionData*>(
          std::calloc(static_cast<std::size_t>(count), sizeof(NetSessionData)));
      if (array == nullptr) throw std::runtime_error("no memory for the floor's array");
      for (long long r = 0; r < count; ++r) {
        array[r].size = CORVEL_SESSION_DATA_SIZE;
        array[r].fullData = 1;
        array[r].version[0] = L'1';
        array[r].extData[0] = L't';
        if (data_each > 0) {
          array[r].data = static_cast<uint8_t*>(std::malloc(fill.size()));
          if (array[r].data == nullptr) throw std::runtime_error("no memory for the floor's data");
          std::memcpy(array[r].data, fill.data(), fill.size());
          array[r].dataLength = static_cast<int32_t>(fill.size());
        }
      }
      for (long long r = 0; r < count; ++r) std::free(array[r].data);
      std::free(array);
    }));
  }
  return corvel::bench::Median(times);
}

// Both sides' memory, each in a fresh process: one warm-up call on a small
// unit, then the call measured.
Json::Value MemoryOfBoth(const std::string& app, const std::string& url,
                         const std::string& warm_app, const std::string& warm_url) {
  Json::Value both(Json::objectValue);
  for (const char* side : {"library", "bare"}) {
    const std::string output = corvel::bench::RunSelf(
        std::string("--child ") + side + " --app " + app + " --warm " + warm_app + " --url \"" +
        url + "\" --warm-url \"" + warm_url + "\"");
    const Json::Value point = corvel::bench::ChildPoint(output);
    if (!point.isObject() || !point["ok"].asBool()) {
      throw std::runtime_error(app + ": the " + side + " child measured nothing");
    }
    both[side] = point;
  }
  return both;
}

int Child(const Options& options) {
  const bool library = options.Text("child") == "library";
  const std::wstring app = Wide(options.Text("app"));
  const std::wstring url = Wide(options.Text("url"));
  bool ok = true;
  if (library) {
    ok = LibraryGet(Wide(options.Text("warm"))).result == 1;
  } else {
    ok = BareGet(Wide(options.Text("warm-url"))) > 0;
  }
  const corvel::bench::Memory before = corvel::bench::ProcessMemory();
  if (library) {
    ok = ok && LibraryGet(app).result == 1;
  } else {
    ok = ok && BareGet(url) > 0;
  }
  const corvel::bench::Memory after = corvel::bench::ProcessMemory();
  Json::Value point;
  point["ok"] = ok;
  point["working_set_before_mib"] = before.working_set_mib;
  point["peak_working_set_mib"] = after.peak_working_set_mib;
  point["peak_private_mib"] = after.peak_private_mib;
  point["private_before_mib"] = before.peak_private_mib;
  // What the call added at its peak over what the process held before it.
  point["added_mib"] = after.peak_working_set_mib - before.working_set_mib;
  Emit(point);
  return ok ? 0 : 1;
}

void Sizes(const Options& options, const corvel::e2e::DevServerAdmin& admin) {
  const std::vector<long long> sizes = options.Numbers("sizes", {});
  if (sizes.empty()) return;
  const std::string warm_app = "bench.size." + std::to_string(sizes.front());
  std::string warm_url;
  for (long long size : sizes) {
    const std::string app = "bench.size." + std::to_string(size);
    const long long data = size - kSizeRecordOverhead;
    const std::string url = Prepare(admin, app, 1, data, static_cast<std::size_t>(size));
    if (warm_url.empty()) warm_url = url;
    const int rounds = size <= 64 * 1024 ? options.Rounds(40, 3)
                       : size <= 1024 * 1024 ? options.Rounds(20, 3)
                                             : options.Rounds(10, 2);
    std::vector<double> library, bare;
    TimeBoth(rounds, app, url, 1, data, static_cast<std::size_t>(size), library, bare);
    Json::Value extra;
    extra["memory"] = MemoryOfBoth(app, url, warm_app, warm_url);
    EmitTimes("download_size", static_cast<double>(size), library, bare, extra);
  }
}

void Records(const Options& options, const corvel::e2e::DevServerAdmin& admin) {
  const std::vector<long long> counts = options.Numbers("records", {});
  const long long body = options.Numbers("records-body", {1024 * 1024}).front();
  const long long overhead = options.Numbers("records-overhead", {33}).front();
  const std::vector<long long> sizes = options.Numbers("sizes", {1024});
  const std::string warm_app = "bench.size." + std::to_string(sizes.front());
  std::string warm_url;
  for (long long count : counts) {
    const std::string app = "bench.records." + std::to_string(count);
    const long long record = body / count;
    const long long data = count * (record - overhead);
    const std::size_t body_bytes = static_cast<std::size_t>(count * record);
    if (warm_url.empty()) {
      warm_url = Prepare(admin, warm_app, 1, sizes.front() - kSizeRecordOverhead,
                         static_cast<std::size_t>(sizes.front()));
    }
    const std::string url = Prepare(admin, app, static_cast<int32_t>(count), data, body_bytes);
    std::vector<double> library, bare;
    TimeBoth(options.Rounds(10, 2), app, url, static_cast<int32_t>(count), data, body_bytes,
             library, bare);
    Json::Value extra;
    extra["body_bytes"] = static_cast<double>(body_bytes);
    extra["record_bytes"] = static_cast<double>(record);
    extra["data_bytes"] = static_cast<double>(data);
    // What the host is handed can be no smaller: the array of fixed-size
    // records and a copy of each record's data.
    extra["floor_mib"] =
        (static_cast<double>(count) * CORVEL_SESSION_DATA_SIZE + static_cast<double>(data)) /
        1048576.0;
    extra["floor_ms"] = FloorMilliseconds(count, record - overhead, options.Rounds(5, 2));
    extra["memory"] = MemoryOfBoth(app, url, warm_app, warm_url);
    EmitTimes("download_records", static_cast<double>(count), library, bare, extra);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options(argc, argv);
  try {
    if (!options.Text("child").empty()) return Child(options);
    corvel::e2e::DevServerAdmin admin;
    Sizes(options, admin);
    Records(options, admin);
  } catch (const std::exception& problem) {
    std::printf("download bench: %s\n", problem.what());
    return 1;
  }
  return 0;
}
