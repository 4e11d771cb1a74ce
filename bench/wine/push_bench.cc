// The push channel under Wine against the development server's message
// server: latency from the server's write of a frame to the host window's
// receipt of the push message, and sustained frames per second with nothing
// lost, against a bare relay of window messages in the same run. Run by
// bench/run-wine-bench.
//
//   push_bench.exe [--quick]
//
// Both ends read the same system clock on one machine: the server stamps
// each write with time.time(), this host each receipt with
// GetSystemTimePreciseAsFileTime, both as Unix microseconds here. The admin
// request that makes the server write runs on a thread of its own, because
// this thread must keep pumping messages for the library to deliver.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "corvel/corvel.h"
#include "bench_output.h"
#include "devserver_admin.h"
#include "push_host_window.h"
#include "push_server_admin.h"

namespace {

using corvel::e2e::DevServerAdmin;
using corvel::e2e::PushDeliveries;
using corvel::e2e::PushFrame;
using corvel::e2e::PushServerAdmin;
using corvel::e2e::PushWriteOptions;

constexpr std::uint32_t kFirstId = 0x5000;
int g_latency_frames = 10000;  // fewer with --quick
constexpr int kLatencyIntervalUs = 1000;
int g_throughput_cycles = 1000;  // of kCycleIds frames each; fewer with --quick
constexpr std::uint32_t kCycleIds = 100;

// Sends on a thread of its own while this thread pumps; returns the server's
// answer once it has come and every expected push has arrived or the limit
// has passed.
Json::Value SendWhilePumping(const std::vector<PushFrame>& frames, const PushWriteOptions& options,
                             std::size_t expected, DWORD limit_ms) {
  Json::Value answer;
  std::string failure;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    try {
      DevServerAdmin admin;
      answer = PushServerAdmin(admin).Send(frames, options);
    } catch (const std::exception& problem) {
      failure = problem.what();
    }
    done = true;
  });
  corvel::e2e::PumpUntil(
      [&] { return done && PushDeliveries().size() >= expected; }, limit_ms);
  // The server may still be writing when the limit passes; its answer is
  // awaited, pumping on, so the connection never stalls behind this thread.
  corvel::e2e::PumpUntil([&] { return done.load(); }, 600000);
  sender.join();
  if (!failure.empty()) std::printf("admin send failed: %s\n", failure.c_str());
  return answer;
}

std::int64_t WriteMicroseconds(const Json::Value& write) {
  return static_cast<std::int64_t>(write["at"].asDouble() * 1e6);
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

void Latency(const std::string& sid) {
  PushDeliveries().clear();
  PushDeliveries().reserve(g_latency_frames);
  PushWriteOptions options;
  options.sid = sid;
  options.repeat = g_latency_frames;
  options.interval_us = kLatencyIntervalUs;
  const Json::Value answer = SendWhilePumping({{kFirstId}}, options, g_latency_frames, 120000);
  const Json::Value& writes = answer["writes"];
  const std::size_t received = PushDeliveries().size();
  if (writes.size() != static_cast<Json::ArrayIndex>(g_latency_frames) || received != writes.size()) {
    std::printf("push latency: %u writes, %u pushes received; no figures\n", writes.size(),
                static_cast<unsigned>(received));
    return;
  }
  std::vector<double> latencies_ms;
  for (Json::ArrayIndex i = 0; i < writes.size(); ++i) {
    latencies_ms.push_back(
        static_cast<double>(PushDeliveries()[i].unix_us - WriteMicroseconds(writes[i])) / 1000.0);
  }
  const double p50 = Percentile(latencies_ms, 0.50);
  const double p99 = Percentile(latencies_ms, 0.99);
  std::printf("push latency, %d frames %d us apart   p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms\n",
              g_latency_frames, kLatencyIntervalUs, p50, p99, Percentile(latencies_ms, 1.0));
  Json::Value point;
  point["curve"] = "push_latency";
  point["frames"] = g_latency_frames;
  point["interval_us"] = kLatencyIntervalUs;
  point["p50_ms"] = p50;
  point["p99_ms"] = p99;
  point["max_ms"] = Percentile(latencies_ms, 1.0);
  corvel::bench::Emit(point);
}

// Frames per second; 0 when frames were lost or came out of order.
double Throughput(const std::string& sid) {
  const std::size_t total = static_cast<std::size_t>(g_throughput_cycles) * kCycleIds;
  PushDeliveries().clear();
  PushDeliveries().reserve(total);
  std::vector<PushFrame> cycle;
  for (std::uint32_t i = 0; i < kCycleIds; ++i) cycle.push_back({kFirstId + i});
  PushWriteOptions options;
  options.sid = sid;
  options.repeat = g_throughput_cycles;
  const Json::Value answer = SendWhilePumping(cycle, options, total, 120000);
  const Json::Value& writes = answer["writes"];
  const std::vector<corvel::e2e::PushDelivery>& got = PushDeliveries();
  std::size_t in_order = 0;
  while (in_order < got.size() && got[in_order].id == kFirstId + static_cast<std::uint32_t>(in_order % kCycleIds)) ++in_order;
  if (writes.empty() || got.empty()) {
    std::printf("push throughput: nothing arrived\n");
    return 0;
  }
  const double seconds =
      static_cast<double>(got.back().unix_us - WriteMicroseconds(writes[0])) / 1e6;
  // What the server alone took to write them, for telling its pace from the
  // library's.
  const double writing =
      static_cast<double>(WriteMicroseconds(writes[writes.size() - 1]) - WriteMicroseconds(writes[0])) /
      1e6;
  const double rate = static_cast<double>(got.size()) / seconds;
  const std::size_t lost = total - std::min(total, got.size());
  std::printf("push throughput, %u frames back to back  %9.0f frames/s over %.3f s (the server "
              "wrote for %.3f s), %u lost, %u out of order\n",
              static_cast<unsigned>(total), rate, seconds, writing, static_cast<unsigned>(lost),
              static_cast<unsigned>(got.size() - in_order));
  return lost == 0 && in_order == got.size() ? rate : 0;
}

// The same path without the library: a thread posts one message per frame
// to a relay window on this thread, which posts the push message on to the
// host's window, as the library's worker and window do. Its rate is the
// ceiling that the system's message queue sets here.
LRESULT CALLBACK RelayProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_APP) {
    PostMessageA(reinterpret_cast<HWND>(lparam), CORVEL_PUSH_MESSAGE, wparam, 0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

double BareMessageRelay(HWND target) {
  WNDCLASSEXW relay_class{};
  relay_class.cbSize = sizeof relay_class;
  relay_class.lpfnWndProc = RelayProc;
  relay_class.hInstance = GetModuleHandleW(nullptr);
  relay_class.lpszClassName = L"CorvelPushBenchRelay";
  RegisterClassExW(&relay_class);
  HWND relay = CreateWindowExW(0, relay_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                               nullptr, relay_class.hInstance, nullptr);
  const std::size_t total = static_cast<std::size_t>(g_throughput_cycles) * kCycleIds;
  PushDeliveries().clear();
  PushDeliveries().reserve(total);
  const std::int64_t start = corvel::e2e::UnixMicroseconds();
  std::thread poster([&] {
    for (std::size_t i = 0; i < total; ++i) {
      const WPARAM id = kFirstId + static_cast<WPARAM>(i % kCycleIds);
      while (!PostMessageA(relay, WM_APP, id, reinterpret_cast<LPARAM>(target))) Sleep(1);
    }
  });
  corvel::e2e::PumpUntil([&] { return PushDeliveries().size() >= total; }, 120000);
  poster.join();
  if (PushDeliveries().empty()) {
    std::printf("bare message relay: nothing arrived\n");
    DestroyWindow(relay);
    return 0;
  }
  const double seconds =
      static_cast<double>(PushDeliveries().back().unix_us - start) / 1e6;
  std::printf("bare message relay, %u frames (no library, no socket)  %9.0f frames/s over %.3f s\n",
              static_cast<unsigned>(total), static_cast<double>(PushDeliveries().size()) / seconds,
              seconds);
  DestroyWindow(relay);
  UnregisterClassW(relay_class.lpszClassName, relay_class.hInstance);
  return static_cast<double>(PushDeliveries().size()) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const corvel::bench::Options options(argc, argv);
  g_latency_frames = options.Rounds(10000, 1000);
  g_throughput_cycles = options.Rounds(1000, 100);
  DevServerAdmin admin;
  PushServerAdmin push(admin);
  push.ClearLocator();
  corvel::e2e::PushWindow window;
  RegMsgRange(window.handle(), kFirstId, kFirstId + kCycleIds - 1);
  const corvel::e2e::PushMark mark = push.Mark();
  CreateConnection(L"pushbench");
  std::vector<corvel::e2e::PushSession> handshakes;
  const ULONGLONG deadline = GetTickCount64() + 15000;
  while ((handshakes = push.Handshakes(mark)).empty() && GetTickCount64() < deadline) {
    corvel::e2e::PumpFor(50);
  }
  if (handshakes.empty()) {
    std::printf("push bench: the library did not connect within 15 s\n");
    return 1;
  }
  Latency(handshakes[0].sid);
  // In turns, so that drift on the machine hits both alike.
  std::vector<double> library, bare;
  for (int round = 0; round < options.Rounds(2, 1); ++round) {
    library.push_back(Throughput(handshakes[0].sid));
    bare.push_back(BareMessageRelay(window.handle()));
  }
  DisConnection();
  Json::Value point;
  point["curve"] = "push_throughput";
  point["frames"] = static_cast<double>(g_throughput_cycles) * kCycleIds;
  point["library_frames_s"] = corvel::bench::Samples(library);
  point["bare_frames_s"] = corvel::bench::Samples(bare);
  corvel::bench::Emit(point);
  return 0;
}
