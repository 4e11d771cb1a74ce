// IncrementDataUploadW against what any client of the protocol must do for
// the same upload: the system's (CryptoAPI) MD5 of the bytes, which goes in
// the query, and a bare WinINet POST of them to the same URL; under Wine
// against the development server, for each of a list of sizes. Then the
// library's MD5 against CryptoAPI's on 1 MiB. Run by bench/run-wine-bench.
//
//   upload_bench.exe [--quick] --sizes S,S,...
//
// Every upload replaces the whole set, so the server keeps one unit however
// many rounds run; its request log keeps part of each body, so it is
// emptied after every round, outside the timed part.
#include <windows.h>
#include <wininet.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvel/corvel.h"
#include "bare_wininet.h"
#include "bench_output.h"
#include "devserver_admin.h"
#include "support/md5.h"

namespace {

using corvel::bench::Options;
using corvel::bench::TimeMilliseconds;

const wchar_t kApp[] = L"bench.upload";
const wchar_t kUser[] = L"bench";

// `size` varied bytes.
std::string BenchData(std::size_t size) {
  std::string data(size, '\0');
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
  std::string url;
  std::string ext_data_line;
};

LoggedUpload LastUpload(const corvel::e2e::DevServerAdmin& admin) {
  const Json::Value log = admin.Log(0);
  for (Json::ArrayIndex i = log.size(); i-- > 0;) {
    const std::string query = log[i]["query"].asString();
    if (query.find("m=dataUpload") == std::string::npos) continue;
    LoggedUpload upload;
    upload.url = log[i]["path"].asString() + "?" + query;
    for (const Json::Value& header : log[i]["headers"]) {
      if (header[0].asString() == "Ext-Data") {
        upload.ext_data_line = "Ext-Data:" + header[1].asString() + "\r\n";
      }
    }
    return upload;
  }
  return LoggedUpload();
}

// The work the protocol demands of any client: the digest the query
// carries (it must be the one the library sent), then the POST.
bool BareUpload(const LoggedUpload& upload, const std::string& expected_md5,
                const std::string& data,
                corvel::bench::BareTransferRequest::SendOn send_on =
                    corvel::bench::BareTransferRequest::SendOn::kThisThread) {
  const std::string md5 = corvel::bench::CryptoApiMd5Hex(data);
  if (md5 != expected_md5) return false;
  corvel::bench::BareTransferRequest request(std::wstring(upload.url.begin(), upload.url.end()),
                                             data, upload.ext_data_line, send_on);
  const corvel::bench::BareAnswer answer =
      corvel::bench::ReadAnswer(request, {"API-RESULT", "API-VERIFY", "vt"});
  return answer.status == HTTP_STATUS_OK && answer.headers[0] == "1" &&
         !answer.headers[1].empty() && answer.bytes > 0;
}

void Compare(const corvel::e2e::DevServerAdmin& admin, std::size_t size, int rounds) {
  const std::string what = std::to_string(size) + " byte upload";
  const std::string data = BenchData(size);
  admin.ClearLog();
  if (LibraryUpload(data) != 1) throw std::runtime_error(what + ": the library's upload failed");
  const LoggedUpload upload = LastUpload(admin);
  admin.ClearLog();
  const std::string md5 = corvel::CMd5(data).HexDigest();
  if (upload.url.empty() || upload.ext_data_line.empty() ||
      upload.url.find("&md5=" + md5) == std::string::npos) {
    throw std::runtime_error(what + ": the server's log holds no upload with this body's md5 "
                             "and an Ext-Data header");
  }
  // The repeated request must be accepted as the library's was, or the two
  // times are not of the same work.
  if (!BareUpload(upload, md5, data)) {
    throw std::runtime_error(what + ": the bare POST was refused or its MD5 differed");
  }
  admin.ClearLog();
  // Interleaved, in turns first after the log was emptied, which slows the
  // next upload a little.
  std::vector<double> library, bare, bare_handed_over;
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    for (int turn = 0; turn < 3; ++turn) {
      const int side = (i + turn) % 3;
      if (side == 0) {
        int32_t result = 0;
        library.push_back(TimeMilliseconds([&] { result = LibraryUpload(data); }));
        if (result != 1) ++failures;
      } else {
        const auto send_on = side == 1 ? corvel::bench::BareTransferRequest::SendOn::kThisThread
                                       : corvel::bench::BareTransferRequest::SendOn::kPoolThread;
        bool accepted = false;
        (side == 1 ? bare : bare_handed_over)
            .push_back(TimeMilliseconds([&] { accepted = BareUpload(upload, md5, data, send_on); }));
        if (!accepted) ++failures;
      }
    }
    admin.ClearLog();
  }
  if (failures > 0) {
    throw std::runtime_error(what + ": " + std::to_string(failures) + " of " +
                             std::to_string(3 * rounds) + " uploads were refused");
  }
  corvel::bench::EmitTimes("upload_size", static_cast<double>(size), library, bare,
                           Json::Value(), bare_handed_over);
}

// Throughput in MiB/s of `digest` over `data`, the best of a few runs.
template <typename Digest>
double Md5Rate(const std::string& data, int repeats, Digest&& digest) {
  double best = 0;
  for (int run = 0; run < 5; ++run) {
    const double ms = TimeMilliseconds([&] {
      for (int i = 0; i < repeats; ++i) {
        if (digest(data).size() != 32) throw std::runtime_error("an MD5 failed");
      }
    });
    best = std::max(best, repeats * (data.size() / 1048576.0) / (ms / 1000.0));
  }
  return best;
}

void Md5(const Options& options) {
  const std::string data = BenchData(1024 * 1024);
  const int repeats = options.Rounds(20, 2);
  const double ours = Md5Rate(data, repeats, [](const std::string& d) {
    return corvel::CMd5(d).HexDigest();
  });
  const double system = Md5Rate(data, repeats, corvel::bench::CryptoApiMd5Hex);
  std::printf("md5 of 1 MiB under Wine: library %.0f MiB/s, CryptoAPI %.0f MiB/s\n", ours, system);
  Json::Value point;
  point["curve"] = "md5_wine";
  point["library_mib_s"] = ours;
  point["cryptoapi_mib_s"] = system;
  corvel::bench::Emit(point);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options(argc, argv);
  try {
    corvel::e2e::DevServerAdmin admin;
    for (long long size : options.Numbers("sizes", {})) {
      const int rounds = size <= 256 * 1024 ? options.Rounds(30, 3) : options.Rounds(15, 2);
      Compare(admin, static_cast<std::size_t>(size), rounds);
    }
    Md5(options);
  } catch (const std::exception& problem) {
    std::printf("upload bench: %s\n", problem.what());
    return 1;
  }
  return 0;
}
