#include "cloud/request_protocol.h"

#include <array>
#include <atomic>
#include <mutex>
#include <string>

#include "cloud/data_api_call.h"
#include "config/settings.h"
#include "http/http_transfer.h"
#include "platform/system.h"
#include "support/md5.h"
#include "support/json_text.h"
#include "support/results.h"
#include "support/strings.h"

namespace corvel {
namespace {

constexpr std::uint32_t kStampRenewalGapMs = 5000;
// Header values are read through a buffer of this size; a longer value
// counts as absent.
constexpr std::uint32_t kHeaderBufferSize = 260;

std::mutex g_stamp_mutex;
WString g_stamp;  // guarded by g_stamp_mutex

std::mutex g_host_name_mutex;
std::string g_host_name;  // guarded by g_host_name_mutex

// One flag per slot: a thread's slot is its identifier modulo 10 000. A
// thread whose slot is taken keeps the generator's unseeded start.
constexpr std::size_t kSeedSlots = 10000;
std::array<std::atomic<bool>, kSeedSlots> g_seeded{};
thread_local std::uint32_t t_random_state = 1;

// The run-time library's rand(): 15 bits per draw.
std::int32_t DrawRandom() {
  t_random_state = t_random_state * 214013u + 2531011u;
  return static_cast<std::int32_t>((t_random_state >> 16) & 0x7FFF);
}

bool ReadHeader(const CLumHttpTransfer& transfer, const char* name, std::string& value) {
  std::array<char, kHeaderBufferSize> buffer{};
  if (transfer.GetResponseHeader(name, buffer.data(), kHeaderBufferSize, nullptr) !=
      TransferSetupResult::kHeaderCopied) {
    return false;
  }
  value.assign(buffer.data());
  return true;
}

}  // namespace

WString ServerStamp::Get() const {
  std::lock_guard<std::mutex> lock(g_stamp_mutex);
  return g_stamp;
}

bool ServerStamp::SetIfEmpty(const WString& stamp) {
  std::lock_guard<std::mutex> lock(g_stamp_mutex);
  if (!g_stamp.empty()) return false;
  g_stamp = stamp;
  return true;
}

void ServerStamp::Replace(const WString& stamp) {
  std::lock_guard<std::mutex> lock(g_stamp_mutex);
  g_stamp = stamp;
}

void ServerStamp::ClearForTesting() { Replace(WString()); }

ServerStamp& TheServerStamp() {
  static ServerStamp stamp;
  return stamp;
}

void RefreshHostName() {
  {
    std::lock_guard<std::mutex> lock(g_host_name_mutex);
    if (!g_host_name.empty()) return;
  }
  std::array<char, 128> buffer{};
  if (platform::GetSystem().HostName(buffer.data(), static_cast<int>(buffer.size())) != 0) return;
  buffer.back() = '\0';
  std::lock_guard<std::mutex> lock(g_host_name_mutex);
  if (g_host_name.empty()) g_host_name = buffer.data();
}

std::string StoredHostName() {
  std::lock_guard<std::mutex> lock(g_host_name_mutex);
  return g_host_name;
}

void ClearHostNameForTesting() {
  std::lock_guard<std::mutex> lock(g_host_name_mutex);
  g_host_name.clear();
}

WString DataApiEndpoint(bool https) {
  WString url = https ? CORVEL_W("https://") : CORVEL_W("http://");
  url += config::kApiHost;
  const std::uint16_t port = https ? config::kApiHttpsPort : config::kApiHttpPort;
  if (port != (https ? 443 : 80)) {
    url += CORVEL_W(':');
    url += DecimalToWide(port);
  }
  url += config::kApiPath;
  url += CORVEL_W('?');
  return url;
}

std::string StampDigest(const std::string& stamp, const char* text, std::size_t length) {
  CMd5 md5;
  md5.Update(stamp);
  if (text != nullptr && length > 0) md5.Update(text, length);
  if (!stamp.empty()) md5.Update(stamp.data(), stamp.size() - 1);
  return md5.HexDigest();
}

std::string StampDigest(const std::string& stamp, const std::string& text) {
  return StampDigest(stamp, text.data(), text.size());
}

void ComputeSign(CIncrementRequest& request, const WString& canonicalToken) {
  request.stamp = TheServerStamp().Get();
  const std::string token = UrlDecode(WideToAnsi(canonicalToken));
  request.sign = StampDigest(WideToAnsi(request.stamp), token);
}

std::int32_t NextRequestNumber() {
  platform::System& system = platform::GetSystem();
  const std::uint32_t slot = system.CurrentThreadId() % kSeedSlots;
  if (!g_seeded[slot].exchange(true, std::memory_order_relaxed)) {
    t_random_state = static_cast<std::uint32_t>(system.UnixTimeSeconds() + slot +
                                                system.TickCount());
  }
  const std::int32_t high = DrawRandom();
  const std::int32_t low = DrawRandom();
  return high * 65536 + low;
}

void ResetRequestNumbersForTesting() {
  for (auto& flag : g_seeded) flag.store(false, std::memory_order_relaxed);
  t_random_state = 1;
}

std::int32_t NextVt() { return NextRequestNumber() / 10 + 1; }

std::int32_t VerifyResponse(CIncrementRequest& request, const CLumHttpTransfer& transfer,
                            std::int32_t /*expectedVt*/) {
  // The vt header is captured but nothing depends on it: servers differ in
  // what they send there.
  // An answer whose body could not be kept cannot be judged.
  if (request.bodyLost) return CORVEL_ERR_ANSWER;
  std::string result_text;
  if (!ReadHeader(transfer, "API-RESULT", result_text)) return CORVEL_ERR_ANSWER;
  const std::int32_t code = ParseLeadingInt(result_text.c_str());

  if (code == CORVEL_SERVER_STAMP_EXPIRED) {
    if (request.bodyLength <= 0) return CORVEL_ERR_ANSWER;
    std::string fresh;
    if (ExtractJsonValue(BodyText(request), "stamp", fresh) != HelperResult::kOk) {
      return CORVEL_ERR_ANSWER;
    }
    // A stamp that converts to nothing (a leading zero byte) is no stamp:
    // held, it would sign every later request with nothing.
    const WString fresh_stamp = AnsiToWide(fresh);
    if (fresh_stamp.empty()) return CORVEL_ERR_ANSWER;
    const std::uint32_t now = platform::GetSystem().TickCount();
    if (now - request.lastStampTick > kStampRenewalGapMs) {
      TheServerStamp().Replace(fresh_stamp);
      request.lastStampTick = now;
    }
    return CORVEL_SERVER_STAMP_EXPIRED;
  }
  if (code != CORVEL_OK) return code;

  std::string verify;
  ReadHeader(transfer, "API-VERIFY", verify);
  // The stamp this request was signed with is the one the server digested,
  // even if another thread has renewed the process's stamp meanwhile.
  const std::string digest =
      StampDigest(WideToAnsi(request.stamp), request.body.get(),
                  request.bodyLength > 0 ? static_cast<std::size_t>(request.bodyLength) : 0);
  return verify == digest ? CORVEL_OK : CORVEL_ERR_VERIFY;
}

std::int32_t FetchStamp(CIncrementRequest& request) {
  const WString url = DataApiEndpoint(/*https=*/true) + CORVEL_W("a=common&m=stamp");
  // The stamp answer is not verified, so no header of it is watched.
  DataApiTransfer transfer(url, request);
  if (!transfer.transfer().Run()) return StampResult::kNoAnswer;
  std::string stamp;
  if (ExtractJsonValue(BodyText(request), "stamp", stamp) != HelperResult::kOk) {
    return StampResult::kNoStamp;
  }
  // Held empty, the stamp would sign the next request with nothing and be
  // fetched again by no one.
  const WString held = AnsiToWide(stamp);
  if (held.empty()) return StampResult::kNoStamp;
  if (TheServerStamp().SetIfEmpty(held)) {
    request.lastStampTick = platform::GetSystem().TickCount();
  }
  return StampResult::kHeld;
}

std::int32_t EnsureStamp() {
  if (!TheServerStamp().Get().empty()) return StampResult::kHeld;
  CIncrementRequest request;
  return FetchStamp(request);
}

}  // namespace corvel
