#include "http/http_transfer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "http/body_bytes.h"
#include "config/settings.h"
#include "fakes/fake_host_modules.h"
#include "fakes/fake_internet.h"
#include "fakes/fake_threads.h"
#include "fakes/fake_url_services.h"
#include "http/permission_gate.h"
#include "platform/internet.h"
#include "platform/threads.h"
#include "support/results.h"

namespace corvel {
namespace {

using fakes::Exchange;
using fakes::FakeInternet;
using fakes::ProxyCheck;
using fakes::Utf8;

const WString kUrl = CORVEL_W("http://api.example.test:18080/api.php?a=common&m=stamp");
const WString kHost = CORVEL_W("api.example.test");
constexpr std::uint16_t kPort = 18080;
const WString kPath = CORVEL_W("/api.php?a=common&m=stamp");

// RELOAD | NO_CACHE_WRITE | NO_COOKIES | NO_AUTH | NO_UI: answers carry the
// user's data, which must not land in the system's cache on disk, and no
// cookie may be stored or sent.
constexpr std::uint32_t kPlainFlags = 0x840C0200u;
constexpr std::uint32_t kSecureFlags = 0x848C0200u;  // and SECURE
constexpr std::uint32_t kProxyCheckFlags = 0x84080000u;  // RELOAD | NO_CACHE_WRITE | NO_COOKIES
const char kFixedHeaders[] =
    "Accept: */*\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\n"
    "Connection:close\r\n";
constexpr std::uint32_t kTerminated = static_cast<std::uint32_t>(-10);

// What the completion callback was told, call by call.
struct CallbackLog {
  struct Call {
    std::int32_t result;
    bool body_null;
    std::string body;
    std::int32_t length;
    std::thread::id thread;
  };

  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
  }

  std::mutex mutex;
  std::vector<Call> recorded;
  fakes::Notification called;
  // Read from inside the callback, to show the headers are there already.
  const CLumHttpTransfer* transfer = nullptr;
  std::optional<std::string> api_result_in_callback;
};

std::int32_t Record(std::int32_t result, const char* body, std::int32_t length, void* context) {
  CallbackLog& log = *static_cast<CallbackLog*>(context);
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    log.recorded.push_back({result, body == nullptr,
                            body != nullptr && length > 0 ? std::string(body, length) : "",
                            length, std::this_thread::get_id()});
    if (log.transfer != nullptr) {
      char value[64];
      if (log.transfer->GetResponseHeader("API-RESULT", value, sizeof(value), nullptr) == 1) {
        log.api_result_in_callback = value;
      }
    }
  }
  log.called.Notify();
  return 123;  // ignored by the transfer
}

NetPermitRequest DataPermit(const WString& url) {
  NetPermitRequest permit;
  permit.url = url;
  permit.category = NetPermitRequest::kCategoryDataApi;
  permit.fallbackPolicy = NetPermitRequest::kFallbackPermit;
  return permit;
}

Exchange Ok(std::string body = std::string()) {
  return Exchange::Get(kHost, kPort, kPath).RespondWith(200, std::move(body));
}

using testing_bytes::Bytes;

// One run of a fresh transfer on kUrl against `exchange` alone, in a
// scripted WinINet of its own: what Run said, what the callback heard, and
// what was left open.
struct LoneRun {
  bool ran = false;
  std::vector<CallbackLog::Call> calls;
  std::size_t open_handles = 0;
  std::size_t roots_opened = 0;
};

LoneRun RunAlone(Exchange exchange, const char* name) {
  FakeInternet internet;
  fakes::ScopedService<platform::Internet> installed(internet);
  exchange.name = name;
  internet.Expect(exchange);
  CallbackLog log;
  LoneRun run;
  {
    CLumHttpTransfer transfer(DataPermit(kUrl));
    transfer.SetUrl(kUrl.c_str(), &Record, &log);
    run.ran = transfer.Run();
  }
  run.calls = log.calls();
  run.open_handles = internet.open_handle_count();
  for (const auto& root : internet.roots()) run.roots_opened += root.handle != nullptr ? 1 : 0;
  return run;
}

// The gate runs for real with an empty host (no policy module, so the
// permitting fallback decides); WinINet is the fake.
class HttpTransferTest : public ::testing::Test {
 protected:
  HttpTransferTest() { ResetPermissionGateForTesting(); }
  ~HttpTransferTest() override { ResetPermissionGateForTesting(); }

  std::unique_ptr<CLumHttpTransfer> MakeTransfer(const WString& url = kUrl) {
    auto transfer = std::make_unique<CLumHttpTransfer>(DataPermit(url));
    EXPECT_EQ(transfer->SetUrl(url.c_str(), &Record, &log_), 1);
    return transfer;
  }

  fakes::FakeHostModules modules_;
  fakes::ScopedService<platform::HostModules> installed_modules_{modules_};
  CallbackLog log_;
  FakeInternet internet_;
  fakes::ScopedService<platform::Internet> installed_internet_{internet_};
};

// ---------------------------------------------------------------------------
// The request as it goes out

TEST_F(HttpTransferTest, RequestShapeFollowsSchemeAndBody) {
  struct Case {
    const char* name;
    WString url;
    std::optional<std::string> body;
    std::vector<std::pair<const char*, const char*>> extra_headers;
    WString host;
    std::uint16_t port;
    WString path;
    const char* verb;
    std::uint32_t flags;
  };
  const Case cases[] = {
      {"GET over HTTP", kUrl, std::nullopt, {}, kHost, kPort, kPath, "GET", kPlainFlags},
      {"GET over HTTPS adds SECURE", CORVEL_W("https://api.example.test:18443/api.php?a=x"),
       std::nullopt, {}, kHost, 18443, CORVEL_W("/api.php?a=x"), "GET", kSecureFlags},
      {"HTTPS on its default port", CORVEL_W("https://api.example.test/p"), std::nullopt, {},
       kHost, 443, CORVEL_W("/p"), "GET", kSecureFlags},
      {"a body makes it POST, bytes as given", kUrl, std::string("a=1\0b=2", 7), {}, kHost, kPort,
       kPath, "POST", kPlainFlags},
      {"POST over HTTPS", CORVEL_W("https://api.example.test:18443/up"), std::string("xyz"), {},
       kHost, 18443, CORVEL_W("/up"), "POST", kSecureFlags},
      {"extra headers narrow, in the order added", kUrl, std::nullopt,
       {{"Ext-Data", "abc=="}, {"X-Second", "2"}}, kHost, kPort, kPath, "GET", kPlainFlags},
  };
  for (const Case& c : cases) {
    FakeInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    Exchange exchange;
    exchange.name = c.name;
    exchange.RespondWith(200);
    internet.Expect(exchange);

    CLumHttpTransfer transfer(DataPermit(c.url));
    ASSERT_EQ(transfer.SetUrl(c.url.c_str(), &Record, &log_), 1) << c.name;
    if (c.body) {
      EXPECT_EQ(transfer.SetPostData(c.body->data(), static_cast<std::uint32_t>(c.body->size())), 0)
          << c.name;
    }
    for (const auto& [name, value] : c.extra_headers) {
      EXPECT_EQ(transfer.AddRequestHeader(name, value), 0) << c.name;
    }
    EXPECT_TRUE(transfer.Run()) << c.name;

    const auto roots = internet.roots();
    ASSERT_EQ(roots.size(), 1u) << c.name;
    EXPECT_EQ(Utf8(roots[0].agent.value_or(CORVEL_W("<null>"))), "") << c.name;
    EXPECT_EQ(roots[0].access_type, platform::kInternetOpenTypePreconfig) << c.name;
    EXPECT_FALSE(roots[0].proxy.has_value()) << c.name;
    EXPECT_FALSE(roots[0].proxy_bypass.has_value()) << c.name;
    EXPECT_EQ(roots[0].flags, 0u) << c.name;

    const auto requests = internet.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    const fakes::RequestRecord& r = requests[0];
    EXPECT_EQ(Utf8(r.host), Utf8(c.host)) << c.name;
    EXPECT_EQ(r.port, c.port) << c.name;
    EXPECT_FALSE(r.user_name_given) << c.name;
    EXPECT_FALSE(r.password_given) << c.name;
    EXPECT_EQ(r.service, platform::kInternetServiceHttp) << c.name;
    EXPECT_EQ(r.connect_flags, 0u) << c.name;
    EXPECT_EQ(Utf8(r.verb.value_or(CORVEL_W("<null>"))), c.verb) << c.name;
    EXPECT_EQ(Utf8(r.path), Utf8(c.path)) << c.name;
    EXPECT_EQ(Utf8(r.version.value_or(CORVEL_W("<null>"))), "HTTP/1.0") << c.name;
    EXPECT_FALSE(r.referrer_given) << c.name;
    EXPECT_FALSE(r.accept_types_given) << c.name;
    EXPECT_EQ(r.flags, c.flags) << c.name;

    std::vector<fakes::HeaderAddition> additions = {
        {true, kFixedHeaders, platform::kTextToTerminator,
         platform::kHttpAddReqFlagAdd | platform::kHttpAddReqFlagReplace}};
    for (const auto& [name, value] : c.extra_headers) {
      additions.push_back({false, std::string(name) + ": " + value + "\r\n",
                           platform::kTextToTerminator, platform::kHttpAddReqFlagAdd});
    }
    EXPECT_EQ(r.header_additions, additions) << c.name;

    EXPECT_EQ(r.sends, 1) << c.name;
    EXPECT_FALSE(r.send_headers.has_value()) << c.name;
    EXPECT_EQ(r.send_headers_length, 0u) << c.name;
    EXPECT_EQ(r.sent_body, c.body) << c.name;
  }
}

TEST_F(HttpTransferTest, LentBodyIsSentAndAWorkerSendsWhatWasLentAtItsStart) {
  std::string lent("lent bytes\0 with a zero", 24);
  const std::string original = lent;
  {
    internet_.Expect(Exchange::Post(kHost, kPort, kPath, original).RespondWith(200));
    std::unique_ptr<CLumHttpTransfer> transfer = MakeTransfer();
    EXPECT_EQ(transfer->LendPostData(nullptr, 3), 1);
    EXPECT_EQ(transfer->LendPostData(lent.data(), 0), 1);
    ASSERT_EQ(transfer->LendPostData(lent.data(), static_cast<std::uint32_t>(lent.size())), 0);
    EXPECT_TRUE(transfer->Run());
  }
  {
    // The lender changes its bytes while the worker is on its way: the worker
    // sends what was lent when it started.
    fakes::RecordingThreads threads;
    fakes::ScopedService<platform::Threads> installed(threads);
    std::mutex gate;
    gate.lock();
    Exchange exchange = Exchange::Post(kHost, kPort, kPath, original).RespondWith(200);
    exchange.before_send = [&gate] { std::lock_guard<std::mutex> wait(gate); };
    internet_.Expect(exchange);
    std::unique_ptr<CLumHttpTransfer> transfer = MakeTransfer();
    ASSERT_EQ(transfer->LendPostData(lent.data(), static_cast<std::uint32_t>(lent.size())), 0);
    ASSERT_TRUE(transfer->Start());
    std::fill(lent.begin(), lent.end(), 'X');
    gate.unlock();
    log_.called.Wait();
    transfer->Stop();
  }
}

TEST_F(HttpTransferTest, SettersKeepTheirDocumentedResults) {
  CallbackLog other_log;
  std::unique_ptr<CLumHttpTransfer> transfer = MakeTransfer();
  // A null URL changes nothing: the first URL and callback stay.
  EXPECT_EQ(transfer->SetUrl(nullptr, &Record, &other_log), 0);

  const char data[] = "abc";
  EXPECT_EQ(transfer->SetPostData(nullptr, 3), 1);
  EXPECT_EQ(transfer->SetPostData(data, 0), 1);
  EXPECT_EQ(transfer->SetPostData(data, 3), 0);
  EXPECT_EQ(transfer->SetPostData(data + 1, 2), 0);  // replaces the first body
  EXPECT_EQ(transfer->SetPostData(nullptr, 0), 1);   // and nothing removes it

  struct HeaderCase {
    const char* name;
    const char* value;
    int result;
  };
  const HeaderCase headers[] = {
      {nullptr, "v", -1}, {"", "v", -1}, {"N", nullptr, -1}, {"N", "", -1}, {"N", "v", 0},
  };
  for (const HeaderCase& h : headers) {
    EXPECT_EQ(transfer->AddRequestHeader(h.name, h.value), h.result)
        << (h.name ? h.name : "null") << " / " << (h.value ? h.value : "null");
  }
  EXPECT_EQ(transfer->AddResponseHeaderName(nullptr), 0);
  EXPECT_EQ(transfer->AddResponseHeaderName(""), 0);

  internet_.Expect(Exchange::Post(kHost, kPort, kPath, "bc").RespondWith(200, "done"));
  EXPECT_TRUE(transfer->Run());

  const auto requests = internet_.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].header_additions.size(), 2u);
  EXPECT_EQ(requests[0].header_additions[1].text, "N: v\r\n");
  for (const std::string& call : internet_.calls()) {
    EXPECT_EQ(call.find("QueryInfoNarrow"), std::string::npos) << "nothing is watched: " << call;
  }
  ASSERT_EQ(log_.calls().size(), 1u);
  EXPECT_EQ(log_.calls()[0].body, "done");
  EXPECT_TRUE(other_log.calls().empty());
}

// The URL is split whole, undecoded, into a 260-character host and a
// 4096-character path.
class RecordingUrlServices : public fakes::ForwardingUrlServices {
 public:
  bool CrackUrl(const WChar* url, std::uint32_t length, bool decode,
                platform::UrlParts& parts) override {
    lengths.push_back(length);
    decoded.push_back(decode);
    host_capacities.push_back(parts.hostCapacity);
    path_capacities.push_back(parts.pathCapacity);
    return ForwardingUrlServices::CrackUrl(url, length, decode, parts);
  }
  std::vector<std::uint32_t> lengths;
  std::vector<bool> decoded;
  std::vector<std::uint32_t> host_capacities;
  std::vector<std::uint32_t> path_capacities;
};

TEST_F(HttpTransferTest, UrlIsSplitWholeWithoutDecodingIntoFixedBuffers) {
  RecordingUrlServices services;
  fakes::ScopedService<platform::UrlServices> installed(services);
  internet_.Expect(Ok());
  std::unique_ptr<CLumHttpTransfer> transfer = MakeTransfer();
  EXPECT_TRUE(transfer->Run());
  ASSERT_EQ(services.lengths.size(), 1u);
  EXPECT_EQ(services.lengths[0], kUrl.size());
  EXPECT_FALSE(services.decoded[0]);
  EXPECT_EQ(services.host_capacities[0], 260u);
  EXPECT_EQ(services.path_capacities[0], 4096u);
}

TEST_F(HttpTransferTest, UnusableUrlEndsWithNoUrlWithoutCallbackOrNetwork) {
  struct Case {
    const char* name;
    std::optional<WString> url;  // none: SetUrl never called
    bool crack_fails;
  };
  const Case cases[] = {
      {"no URL set", std::nullopt, false},
      {"FTP scheme", WString(CORVEL_W("ftp://files.example.test/a.bin")), false},
      {"other scheme", WString(CORVEL_W("gopher://example.test/1")), false},
      {"text that is no URL", WString(CORVEL_W("not a url")), false},
      {"empty text", WString(), false},
      {"the service cannot split it", kUrl, true},
  };
  for (const Case& c : cases) {
    FakeInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    fakes::ScriptedUrlServices services;
    fakes::ScopedService<platform::UrlServices> installed_services(services);
    if (c.crack_fails) services.crack_script.push_back(fakes::ScriptedUrlServices::Step::kFail);
    CallbackLog log;
    CLumHttpTransfer transfer(DataPermit(kUrl));
    if (c.url) {
      ASSERT_EQ(transfer.SetUrl(c.url->c_str(), &Record, &log), 1) << c.name;
    }
    EXPECT_FALSE(transfer.Run()) << c.name;
    EXPECT_TRUE(log.calls().empty()) << c.name;
    EXPECT_TRUE(internet.calls().empty()) << c.name;
    EXPECT_TRUE(modules_.key_opens().empty()) << c.name << ": the gate is not asked";
  }
}

// ---------------------------------------------------------------------------
// Results

TEST_F(HttpTransferTest, EveryFailureCallsBackOnceEmptyAndClosesWhatItOpened) {
  struct Case {
    const char* name;
    Exchange exchange;
    std::int32_t result;
    std::size_t roots_opened;  // successfully
  };
  auto with = [](Exchange e, auto change) {
    change(e);
    return e;
  };
  const Case cases[] = {
      {"root handle not opened", with(Ok(), [](Exchange& e) { e.fail_root_open = true; }), -3, 0},
      {"no connection", with(Ok(), [](Exchange& e) { e.fail_connect = true; }), -4, 1},
      {"no request handle", with(Ok(), [](Exchange& e) { e.fail_open_request = true; }), -5, 1},
      {"send fails", with(Ok(), [](Exchange& e) { e.fail_send = true; }), 0, 1},
      {"status unreadable", with(Ok(), [](Exchange& e) { e.status_text.reset(); }), 0, 1},
      {"status not a number", with(Ok(), [](Exchange& e) { e.status_text = "OK"; }), 0, 1},
      {"404", Ok().RespondWith(404, "not here"), 404, 1},
      {"500", Ok().RespondWith(500), 500, 1},
      {"302", Ok().RespondWith(302), 302, 1},
      {"read fails, no Content-Length", Ok(Bytes(100)).FailingReadAfter(60), -6, 1},
      {"read fails short of Content-Length",
       Ok(Bytes(100)).WithContentLength().FailingReadAfter(99), -6, 1},
      {"read fails at once", Ok(Bytes(100)).FailingReadAfter(0), -6, 1},
  };
  for (const Case& c : cases) {
    const LoneRun run = RunAlone(c.exchange, c.name);
    EXPECT_FALSE(run.ran) << c.name;
    ASSERT_EQ(run.calls.size(), 1u) << c.name;
    EXPECT_EQ(run.calls[0].result, c.result) << c.name;
    EXPECT_TRUE(run.calls[0].body_null) << c.name;
    EXPECT_EQ(run.calls[0].length, 0) << c.name;
    EXPECT_EQ(run.open_handles, 0u) << c.name;
    EXPECT_EQ(run.roots_opened, c.roots_opened) << c.name;
  }
}

TEST_F(HttpTransferTest, GateRefusalEndsWithNoRootBeforeAnyConnection) {
  modules_.SetStringValue(kHostAppPathKey, kHostAppPathValue, CORVEL_W("C:\\Host"));
  modules_.LoadModule(CORVEL_W("C:\\Host\\statistic.dll"));
  modules_.SetPolicyAnswer(0);
  std::unique_ptr<CLumHttpTransfer> transfer = MakeTransfer();
  internet_.SetLastErrorCode(0);
  EXPECT_FALSE(transfer->Run());
  EXPECT_EQ(internet_.LastError(), platform::kErrorInternetCannotConnect);
  EXPECT_TRUE(internet_.calls().empty());
  const auto calls = log_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].result, -3);
  EXPECT_TRUE(calls[0].body_null);
  const auto asked = modules_.policy_calls();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(Utf8(asked[0].url), Utf8(kUrl));
  EXPECT_EQ(asked[0].category, 7);
  EXPECT_EQ(asked[0].fallbackPolicy, 1);
}

TEST_F(HttpTransferTest, CompleteBodiesReachTheCallbackWhole) {
  struct Case {
    const char* name;
    Exchange exchange;
    std::string body;
  };
  const std::string big = Bytes(20000);
  const Case cases[] = {
      {"empty body", Ok(), ""},
      {"one short read", Ok("hello"), "hello"},
      {"pieces of every size", Ok(big).InChunks({1, 8191, 3, 9000, 2}), big},
      {"several full chunks", Ok(Bytes(3 * 8192)), Bytes(3 * 8192)},
      {"connection dropped right after the announced length",
       Ok(big).WithContentLength().FailingReadAfter(big.size()), big},
  };
  for (const Case& c : cases) {
    const LoneRun run = RunAlone(c.exchange, c.name);
    EXPECT_TRUE(run.ran) << c.name;
    ASSERT_EQ(run.calls.size(), 1u) << c.name;
    EXPECT_EQ(run.calls[0].result, 200) << c.name;
    EXPECT_FALSE(run.calls[0].body_null) << c.name << ": even an empty 200 has a body pointer";
    EXPECT_EQ(run.calls[0].length, static_cast<std::int32_t>(c.body.size())) << c.name;
    EXPECT_TRUE(run.calls[0].body == c.body) << c.name;
    EXPECT_EQ(run.open_handles, 0u) << c.name;
  }
}

// Whether the body ends with a failed read (a dropped connection) or with a
// read of 0 bytes (which WinINet also reports for one), the announced
// length decides whether it is whole.
TEST_F(HttpTransferTest, AnnouncedLengthDecidesWhetherTheBodyIsWhole) {
  struct Case {
    const char* name;
    std::size_t delivered;
    std::optional<std::string> content_length;
    bool read_fails;  // at the end, instead of a read of 0 bytes
    std::int32_t result;
  };
  const Case cases[] = {
      {"read fails after all announced bytes", 5000, "5000", true, 200},
      {"read fails one byte short", 4999, "5000", true, -6},
      {"read fails one byte past the announcement", 5001, "5000", true, -6},
      {"read fails, nothing announced", 5000, std::nullopt, true, -6},
      {"read fails, zero announced", 0, "0", true, -6},
      {"read fails, announcement unreadable", 5000, "many", true, -6},
      {"ends at the announced length", 5000, "5000", false, 200},
      {"ends one byte short", 4999, "5000", false, -6},
      {"ends with nothing of an announced body", 0, "5000", false, -6},
      {"ends, nothing announced", 4999, std::nullopt, false, 200},
      {"ends, zero announced", 0, "0", false, 200},
  };
  for (const Case& c : cases) {
    Exchange exchange = Ok(Bytes(c.delivered));
    if (c.read_fails) exchange.FailingReadAfter(c.delivered);
    if (c.content_length) exchange.WithHeader("Content-Length", *c.content_length);
    const LoneRun run = RunAlone(exchange, c.name);
    EXPECT_EQ(run.ran, c.result == 200) << c.name;
    ASSERT_EQ(run.calls.size(), 1u) << c.name;
    EXPECT_EQ(run.calls[0].result, c.result) << c.name;
    EXPECT_EQ(run.calls[0].length, c.result == 200 ? static_cast<std::int32_t>(c.delivered) : 0)
        << c.name;
  }
}

TEST_F(HttpTransferTest, BodyCeilingIsFiveMebibytesExactly) {
  struct Case {
    const char* name;
    std::size_t size;
    std::int32_t result;
  };
  const Case cases[] = {
      {"exactly 5 MiB is delivered", 5242880, 200},
      {"one byte more ends the transfer", 5242881, 0},
  };
  for (const Case& c : cases) {
    FakeInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    const std::string body = Bytes(c.size);
    internet.Expect(Ok(body).Named(c.name));
    // Once more on the same object: a raise used to stop the first run must
    // not end the second.
    internet.Expect(Ok("again").Named("next run"));
    CallbackLog log;
    CLumHttpTransfer transfer(DataPermit(kUrl));
    transfer.SetUrl(kUrl.c_str(), &Record, &log);
    EXPECT_EQ(transfer.Run(), c.result == 200) << c.name;
    EXPECT_TRUE(transfer.Run()) << c.name;
    const auto calls = log.calls();
    ASSERT_EQ(calls.size(), 2u) << c.name;
    EXPECT_EQ(calls[0].result, c.result) << c.name;
    if (c.result == 200) {
      EXPECT_EQ(calls[0].length, static_cast<std::int32_t>(c.size)) << c.name;
      EXPECT_TRUE(calls[0].body == body) << c.name;
    } else {
      EXPECT_TRUE(calls[0].body_null) << c.name;
      EXPECT_EQ(calls[0].length, 0) << c.name;
      // The read that went over was the last one.
      EXPECT_EQ(internet.requests()[0].body_bytes_read, c.size) << c.name;
    }
    EXPECT_EQ(calls[1].result, 200) << c.name;
    EXPECT_EQ(calls[1].body, "again") << c.name;
  }
}

// ---------------------------------------------------------------------------
// Captured response headers

// The custom-header queries in the order made, by header name.
std::vector<std::string> HeaderQueries(const FakeInternet& internet) {
  std::vector<std::string> names;
  const std::string prefix = "QueryInfoNarrow(65535,";
  for (const std::string& call : internet.calls()) {
    if (call.compare(0, prefix.size(), prefix) == 0) {
      names.push_back(call.substr(prefix.size(), call.size() - prefix.size() - 1));
    }
  }
  return names;
}

TEST_F(HttpTransferTest, WatchedHeadersAreCapturedPerOccurrence) {
  struct Mode {
    const char* name;
    bool index_jumps;
    std::vector<std::string> queries;
  };
  const Mode modes[] = {
      {"index counts on past the last occurrence", false,
       {"API-RESULT", "API-RESULT", "API-RESULT", "API-VERIFY", "API-VERIFY", "Missing", "vt",
        "vt"}},
      {"index jumps to not-found after the last occurrence", true,
       {"API-RESULT", "API-RESULT", "API-VERIFY", "Missing", "vt"}},
  };
  for (const Mode& m : modes) {
    FakeInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    Exchange exchange = Ok("{}")
                            .WithHeader("API-RESULT", "0")
                            .WithHeader("API-VERIFY", "0123abcd")
                            .WithHeader("Other", "x")
                            .WithHeader("api-result", "second")
                            .WithHeader("vt", "17")
                            .Named(m.name);
    exchange.index_jumps_to_not_found = m.index_jumps;
    internet.Expect(exchange);
    CallbackLog log;
    CLumHttpTransfer transfer(DataPermit(kUrl));
    transfer.SetUrl(kUrl.c_str(), &Record, &log);
    // Added out of order and twice: the set keeps byte-wise order, once each.
    for (const char* name : {"vt", "API-VERIFY", "Missing", "API-RESULT", "vt"}) {
      EXPECT_EQ(transfer.AddResponseHeaderName(name), 0);
    }
    EXPECT_TRUE(transfer.Run()) << m.name;
    EXPECT_EQ(HeaderQueries(internet), m.queries) << m.name;

    struct Read {
      const char* name;
      const char* header;
      std::optional<std::int32_t> index;  // none: no index pointer
      int result;
      std::string value;
      std::int32_t index_after;
    };
    const Read reads[] = {
        {"first occurrence without index", "API-RESULT", std::nullopt, 1, "0", 0},
        {"first occurrence", "API-RESULT", 0, 1, "0", 2},
        {"second occurrence", "API-RESULT", 1, 1, "second", 2},
        {"past the last occurrence", "API-RESULT", 2, 0, "", 2},
        {"negative occurrence", "API-RESULT", -1, 0, "", 2},
        {"single header", "API-VERIFY", 0, 1, "0123abcd", 1},
        {"watched, not sent", "Missing", 0, 0, "", 0},
        {"sent, not watched", "Other", 0, 0, "", 0},
        {"names are matched exactly", "api-result", 0, 0, "", 0},
        {"third watched header", "vt", 0, 1, "17", 1},
    };
    for (const Read& r : reads) {
      char buffer[64];
      std::memset(buffer, '#', sizeof(buffer));
      std::int32_t index = r.index.value_or(0);
      const int result =
          transfer.GetResponseHeader(r.header, buffer, sizeof(buffer), r.index ? &index : nullptr);
      EXPECT_EQ(result, r.result) << m.name << " / " << r.name;
      if (r.result == 1) {
        EXPECT_EQ(std::string(buffer), r.value) << m.name << " / " << r.name;
      } else {
        EXPECT_EQ(buffer[0], '#') << m.name << " / " << r.name << ": buffer left alone";
      }
      if (r.index) {
        EXPECT_EQ(index, r.index_after) << m.name << " / " << r.name;
      }
    }
  }
}

TEST_F(HttpTransferTest, ResponseHeaderWithoutANameGivesNothing) {
  internet_.Expect(Ok().WithHeader("API-RESULT", "0"));
  std::unique_ptr<CLumHttpTransfer> transfer = MakeTransfer();
  transfer->AddResponseHeaderName("API-RESULT");
  EXPECT_TRUE(transfer->Run());
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    char buffer[16] = "untouched";
    std::int32_t index = 5;
    EXPECT_EQ(transfer->GetResponseHeader(name, buffer, sizeof(buffer), &index), 0);
    EXPECT_EQ(index, 5) << "the index is not counted for no name";
    EXPECT_STREQ(buffer, "untouched");
  }
  std::int32_t index = 0;
  EXPECT_EQ(transfer->GetResponseHeader("API-RESULT", nullptr, 16, &index), 0);
}

TEST_F(HttpTransferTest, ValueIsCopiedOnlyWhenShorterThanTheCapacity) {
  const std::string value = "0123456789";  // 10 bytes
  internet_.Expect(Ok().WithHeader("API-VERIFY", value));
  std::unique_ptr<CLumHttpTransfer> transfer = MakeTransfer();
  transfer->AddResponseHeaderName("API-VERIFY");
  ASSERT_TRUE(transfer->Run());
  struct Case {
    const char* name;
    std::uint32_t capacity;
    int result;
  };
  const Case cases[] = {
      {"room to spare", 32, 1},
      {"value of capacity-1 bytes and its terminator", 11, 1},
      {"value of capacity bytes", 10, 0},
      {"far too small", 1, 0},
      {"no room at all", 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<char> buffer(40, '#');
    EXPECT_EQ(transfer->GetResponseHeader("API-VERIFY", buffer.data(), c.capacity, nullptr),
              c.result)
        << c.name;
    if (c.result == 1) {
      EXPECT_EQ(std::string(buffer.data()), value) << c.name;
      EXPECT_EQ(buffer[value.size() + 1], '#') << c.name << ": nothing after the terminator";
    } else {
      EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](char b) { return b == '#'; }))
          << c.name;
    }
  }
}

TEST_F(HttpTransferTest, LongValuesTakeASecondQueryAndAreCutAt4095Bytes) {
  struct Case {
    const char* name;
    std::size_t size;
    bool size_without_terminator;
    std::size_t queries;  // for the one occurrence, the failing one after it included
  };
  const Case cases[] = {
      {"fits the 520-byte buffer with its terminator", 519, false, 2},
      {"one byte too long for it", 520, false, 3},
      {"1000 bytes", 1000, false, 3},
      {"size reported without the terminator", 1000, true, 3},
      {"4095 bytes kept whole", 4095, false, 3},
      {"4096 bytes cut by one", 4096, false, 3},
      {"much longer, cut", 9000, true, 3},
  };
  for (const Case& c : cases) {
    FakeInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    const std::string value = Bytes(c.size);
    Exchange exchange = Ok().WithHeader("Big", value).Named(c.name);
    exchange.needed_size_without_terminator = c.size_without_terminator;
    internet.Expect(exchange);
    CallbackLog log;
    CLumHttpTransfer transfer(DataPermit(kUrl));
    transfer.SetUrl(kUrl.c_str(), &Record, &log);
    transfer.AddResponseHeaderName("Big");
    EXPECT_TRUE(transfer.Run()) << c.name;
    EXPECT_EQ(HeaderQueries(internet).size(), c.queries) << c.name;
    std::vector<char> buffer(10000);
    std::int32_t index = 0;
    ASSERT_EQ(transfer.GetResponseHeader("Big", buffer.data(), 10000, &index), 1) << c.name;
    EXPECT_EQ(index, 1) << c.name;
    EXPECT_EQ(std::string(buffer.data()), value.substr(0, 4095)) << c.name;
  }
}

// A service that answers but never moves the occurrence index on.
class StuckIndexInternet : public FakeInternet {
 public:
  bool QueryInfoNarrow(platform::InternetHandle request, std::uint32_t infoLevel, void* buffer,
                       std::uint32_t* bufferLength, std::uint32_t* index) override {
    const std::uint32_t asked = index != nullptr ? *index : 0;
    const bool found = FakeInternet::QueryInfoNarrow(request, infoLevel, buffer, bufferLength, index);
    if (index != nullptr) *index = asked;
    return found;
  }
};

TEST_F(HttpTransferTest, IndexThatDoesNotMoveOnEndsTheCapture) {
  StuckIndexInternet internet;
  fakes::ScopedService<platform::Internet> installed(internet);
  internet.Expect(Ok().WithHeader("API-RESULT", "0").WithHeader("API-RESULT", "1"));
  std::unique_ptr<CLumHttpTransfer> transfer = MakeTransfer();
  transfer->AddResponseHeaderName("API-RESULT");
  EXPECT_TRUE(transfer->Run());
  std::int32_t index = 0;
  char buffer[8];
  EXPECT_EQ(transfer->GetResponseHeader("API-RESULT", buffer, sizeof(buffer), &index), 1);
  EXPECT_EQ(index, 1);
}

// A service that finds occurrence k of a name by walking past the k before
// it, as WinINet does: it adds up how many it walked past.
class WalkingInternet : public FakeInternet {
 public:
  bool QueryInfoNarrow(platform::InternetHandle request, std::uint32_t infoLevel, void* buffer,
                       std::uint32_t* bufferLength, std::uint32_t* index) override {
    if (index != nullptr && *index != platform::kErrorHttpHeaderNotFound) walked += *index;
    return FakeInternet::QueryInfoNarrow(request, infoLevel, buffer, bufferLength, index);
  }
  std::uint64_t walked = 0;
};

// Each occurrence costs the service a walk from the first, so every one of
// thousands would cost time in their number squared: the capture keeps the
// first 64 of a name and asks for no more.
TEST_F(HttpTransferTest, CaptureOfManyOccurrencesStopsAfterTheFirst64) {
  struct Case {
    const char* name;
    std::size_t sent;
    bool index_jumps;
    std::size_t queries;
  };
  const Case cases[] = {
      {"one", 1, false, 2},
      {"63, index counting on", 63, false, 64},
      {"63, index jumping to not-found", 63, true, 63},
      {"64, index counting on", 64, false, 64},
      {"65", 65, false, 64},
      {"4096, index counting on", 4096, false, 64},
      {"4096, index jumping to not-found", 4096, true, 64},
  };
  for (const Case& c : cases) {
    WalkingInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    Exchange exchange = Ok().WithHeader("vt", "other").Named(c.name);
    for (std::size_t i = 0; i < c.sent; ++i) exchange.WithHeader("API-RESULT", std::to_string(i));
    exchange.index_jumps_to_not_found = c.index_jumps;
    internet.Expect(exchange);
    CallbackLog log;
    CLumHttpTransfer transfer(DataPermit(kUrl));
    transfer.SetUrl(kUrl.c_str(), &Record, &log);
    transfer.AddResponseHeaderName("API-RESULT");
    transfer.AddResponseHeaderName("vt");
    ASSERT_TRUE(transfer.Run()) << c.name;

    const std::size_t kept = std::min<std::size_t>(c.sent, 64);
    const std::vector<std::string> queries = HeaderQueries(internet);
    EXPECT_EQ(std::count(queries.begin(), queries.end(), "API-RESULT"),
              static_cast<std::ptrdiff_t>(c.queries))
        << c.name;
    EXPECT_EQ(std::count(queries.begin(), queries.end(), "vt"), c.index_jumps ? 1 : 2)
        << c.name << ": the next name is asked as before";
    EXPECT_LE(internet.walked, 64u * 65u / 2u) << c.name;
    char value[16];
    std::int32_t index = static_cast<std::int32_t>(kept) - 1;
    ASSERT_EQ(transfer.GetResponseHeader("API-RESULT", value, sizeof(value), &index), 1)
        << c.name;
    EXPECT_EQ(index, static_cast<std::int32_t>(kept)) << c.name;
    EXPECT_EQ(std::string(value), std::to_string(kept - 1)) << c.name << ": in the server's order";
  }
}

TEST_F(HttpTransferTest, HeadersAreCapturedBeforeTheBodyReachesTheCallback) {
  internet_.Expect(Ok("body").WithHeader("API-RESULT", "1"));
  std::unique_ptr<CLumHttpTransfer> transfer = MakeTransfer();
  transfer->AddResponseHeaderName("API-RESULT");
  log_.transfer = transfer.get();
  EXPECT_TRUE(transfer->Run());
  EXPECT_EQ(log_.api_result_in_callback, std::optional<std::string>("1"));
}

TEST_F(HttpTransferTest, NewCaptureReplacesTheLastOne) {
  internet_.Expect(Ok().WithHeader("vt", "1"));
  internet_.Expect(Ok());
  std::unique_ptr<CLumHttpTransfer> transfer = MakeTransfer();
  transfer->AddResponseHeaderName("vt");
  EXPECT_TRUE(transfer->Run());
  EXPECT_TRUE(transfer->Run());
  std::int32_t index = 0;
  char buffer[8];
  EXPECT_EQ(transfer->GetResponseHeader("vt", buffer, sizeof(buffer), &index), 0);
  EXPECT_EQ(index, 0);
}

// ---------------------------------------------------------------------------
// Proxy authentication

ProxyCheck Check(std::optional<int> status, std::uint32_t dialog = platform::kErrorCancelled) {
  ProxyCheck check;
  check.url = WString(config::kProxyCheckUrl);
  check.flags = kProxyCheckFlags;
  if (status) {
    check.status_text = std::to_string(*status);
  } else {
    check.status_text.reset();
  }
  check.dialog_result = dialog;
  return check;
}

TEST_F(HttpTransferTest, RefusedRequestIsRepeatedOnceWhenTheProxyCheckPasses) {
  using Step = std::variant<Exchange, ProxyCheck>;
  const std::uint32_t kRetry = platform::kErrorInternetForceRetry;
  ProxyCheck unreachable = Check(200);
  unreachable.fail_open = true;
  ProxyCheck no_root = Check(200);
  no_root.fail_root_open = true;
  Exchange no_second_root = Ok();
  no_second_root.fail_root_open = true;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::int32_t result;
    std::size_t requests;
    std::size_t url_opens;
    std::size_t dialogs;
  };
  const Case cases[] = {
      {"407, credentials given, repeat answered",
       {Ok().RespondWith(407), Check(407, kRetry), Check(200), Ok("done")}, 200, 2, 2, 1},
      {"403, proxy check passes without dialog, repeat answered",
       {Ok().RespondWith(403), Check(200), Ok("done")}, 200, 2, 1, 0},
      {"repeat refused again: returned unchanged, no second check",
       {Ok().RespondWith(407), Check(407, kRetry), Check(200), Ok().RespondWith(407)}, 407, 2, 2,
       1},
      {"repeat gets a 403 after a 407", {Ok().RespondWith(407), Check(404), Ok().RespondWith(403)},
       403, 2, 1, 0},
      {"dialog dismissed", {Ok().RespondWith(407), Check(407)}, 407, 1, 1, 1},
      {"dialog answers 403 for a 403", {Ok().RespondWith(403), Check(403)}, 403, 1, 1, 1},
      {"proxy-check address cannot be opened", {Ok().RespondWith(403), unreachable}, 403, 1, 1, 0},
      {"proxy check gets no root handle", {Ok().RespondWith(407), no_root}, 407, 1, 0, 0},
      {"unreadable proxy-check status counts as passed",
       {Ok().RespondWith(407), Check(std::nullopt), Ok("done")}, 200, 2, 1, 0},
      {"new root handle refused", {Ok().RespondWith(407), Check(200), no_second_root}, -3, 1, 1,
       0},
      {"other statuses are not checked", {Ok().RespondWith(401)}, 401, 1, 0, 0},
  };
  for (const Case& c : cases) {
    FakeInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    CallbackLog log;
    for (const Step& step : c.steps) std::visit([&](const auto& s) { internet.Expect(s); }, step);
    CLumHttpTransfer transfer(DataPermit(kUrl));
    transfer.SetUrl(kUrl.c_str(), &Record, &log);
    EXPECT_EQ(transfer.Run(), c.result == 200) << c.name;
    const auto calls = log.calls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].result, c.result) << c.name;
    EXPECT_EQ(calls[0].body, c.result == 200 ? "done" : "") << c.name;
    EXPECT_EQ(internet.requests().size(), c.requests) << c.name;
    EXPECT_EQ(internet.url_opens().size(), c.url_opens) << c.name;
    EXPECT_EQ(internet.dialogs().size(), c.dialogs) << c.name;
    EXPECT_EQ(internet.open_handle_count(), 0u) << c.name;
  }
}

TEST_F(HttpTransferTest, ProxyCheckShowsTheDialogThenRepeatsFromANewRoot) {
  internet_.Expect(Ok().RespondWith(407).Named("refused"));
  internet_.Expect(Check(407, platform::kErrorInternetForceRetry));
  internet_.Expect(Check(200));
  internet_.Expect(Ok("done").Named("repeated"));
  std::unique_ptr<CLumHttpTransfer> transfer = MakeTransfer();
  transfer->AddRequestHeader("Ext-Data", "e");
  EXPECT_TRUE(transfer->Run());

  const auto opens = internet_.url_opens();
  ASSERT_EQ(opens.size(), 2u);
  for (const auto& open : opens) {
    EXPECT_FALSE(open.headers.has_value());
    EXPECT_EQ(open.headers_length, 0u);
    EXPECT_EQ(open.root, opens[0].root) << "both rounds share the check's root";
  }
  const auto dialogs = internet_.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].parent, FakeInternet::DesktopWindowHandle());
  EXPECT_EQ(dialogs[0].handle, opens[0].handle);
  EXPECT_EQ(dialogs[0].error, platform::kErrorInternetIncorrectPassword);
  EXPECT_EQ(dialogs[0].flags, 7u);
  EXPECT_FALSE(dialogs[0].data_given);

  const auto roots = internet_.roots();
  ASSERT_EQ(roots.size(), 3u);
  for (const auto& root : roots) {
    EXPECT_EQ(Utf8(root.agent.value_or(CORVEL_W("<null>"))), "");
    EXPECT_EQ(root.access_type, platform::kInternetOpenTypePreconfig);
  }
  EXPECT_EQ(opens[0].root, roots[1].handle);

  const auto requests = internet_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].root, roots[2].handle);
  EXPECT_EQ(requests[1].flags, kPlainFlags);
  EXPECT_EQ(requests[1].header_additions, requests[0].header_additions);

  // The check's handles go first, then the refused request's, before the
  // new root is opened.
  const std::vector<std::string> expected_tail = {
      "OpenRoot",         "OpenUrl",        "QueryInfoWide(19)",      "DesktopWindow",
      "ErrorDialog",      "CloseHandle(url)", "OpenUrl",              "QueryInfoWide(19)",
      "CloseHandle(url)", "CloseHandle(root)", "CloseHandle(request)", "CloseHandle(connection)",
      "CloseHandle(root)", "OpenRoot",         "Connect"};
  const auto calls = internet_.calls();
  const auto start = std::find(calls.begin() + 1, calls.end(), "OpenRoot");
  ASSERT_GE(static_cast<std::size_t>(calls.end() - start), expected_tail.size());
  EXPECT_EQ(std::vector<std::string>(start, start + expected_tail.size()), expected_tail);
}

TEST_F(HttpTransferTest, ProxyCheckAsksTheGateWithItsOwnRequest) {
  modules_.SetStringValue(kHostAppPathKey, kHostAppPathValue, CORVEL_W("C:\\Host"));
  modules_.LoadModule(CORVEL_W("C:\\Host\\statistic.dll"));
  modules_.SetPolicyAnswer(1);
  internet_.Expect(Ok().RespondWith(403));
  internet_.Expect(Check(200));
  internet_.Expect(Ok("done"));
  std::unique_ptr<CLumHttpTransfer> transfer = MakeTransfer();
  EXPECT_TRUE(transfer->Run());
  const auto asked = modules_.policy_calls();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(Utf8(asked[0].url), Utf8(kUrl));
  EXPECT_EQ(asked[0].category, 7);
  EXPECT_EQ(Utf8(asked[1].url), Utf8(config::kProxyCheckUrl));
  EXPECT_EQ(asked[1].category, 9);
  EXPECT_EQ(asked[1].fallbackPolicy, 1);
  EXPECT_EQ(Utf8(asked[2].url), Utf8(kUrl));
  EXPECT_EQ(asked[2].category, 7);
}

// ---------------------------------------------------------------------------
// Worker threads

TEST_F(HttpTransferTest, StopGivesAHungWorkerFifteenSecondsThenTerminatesIt) {
  fakes::RecordingThreads threads;
  threads.hold_threads = true;  // the worker never ends and never runs
  fakes::ScopedService<platform::Threads> installed(threads);
  {
    std::unique_ptr<CLumHttpTransfer> transfer = MakeTransfer();
    ASSERT_TRUE(transfer->Start());
    EXPECT_EQ(transfer->Stop(), 1);
    std::vector<std::string> expected = {"CreateAutoResetEvent", "StartThread", "RaiseEvent"};
    for (int i = 0; i < 15; ++i) expected.push_back("WaitForThread(1000)");
    expected.insert(expected.end(), {"SuspendThread", "TerminateThread(4294967286)",
                                     "WaitForEvent(0)", "CloseThread"});
    EXPECT_EQ(threads.calls(), expected);
    EXPECT_EQ(threads.exit_codes_at_close(), std::vector<std::uint32_t>{kTerminated});
    // Nothing left to stop.
    EXPECT_EQ(transfer->Stop(), 1);
    EXPECT_EQ(threads.calls().size(), expected.size());
  }
  EXPECT_EQ(threads.calls().back(), "CloseEvent");
  EXPECT_TRUE(log_.calls().empty());
  EXPECT_TRUE(internet_.calls().empty());
}

TEST_F(HttpTransferTest, DestroyingTheObjectStopsItsWorker) {
  fakes::RecordingThreads threads;
  threads.hold_threads = true;
  fakes::ScopedService<platform::Threads> installed(threads);
  {
    std::unique_ptr<CLumHttpTransfer> transfer = MakeTransfer();
    ASSERT_TRUE(transfer->Start());
  }
  EXPECT_EQ(threads.exit_codes_at_close(), std::vector<std::uint32_t>{kTerminated});
  EXPECT_EQ(threads.open_thread_count(), 0u);
}

TEST_F(HttpTransferTest, StopWithoutAWorkerDoesNothing) {
  fakes::RecordingThreads threads;
  fakes::ScopedService<platform::Threads> installed(threads);
  std::unique_ptr<CLumHttpTransfer> transfer = MakeTransfer();
  EXPECT_EQ(transfer->Stop(), 1);
  EXPECT_TRUE(threads.calls().empty());
}

// A run on the caller's thread cannot be stopped, so it neither makes the
// stop event nor waits on it; the object that later starts a worker still
// gets one that ends it.
TEST_F(HttpTransferTest, RunOnTheCallerTouchesNoStopEvent) {
  fakes::RecordingThreads threads;
  fakes::ScopedService<platform::Threads> installed(threads);
  internet_.Expect(Ok("on the caller"));
  internet_.Expect(Ok("from the worker"));
  std::unique_ptr<CLumHttpTransfer> transfer = MakeTransfer();
  EXPECT_TRUE(transfer->Run());
  EXPECT_TRUE(threads.calls().empty());
  ASSERT_TRUE(transfer->Start());
  log_.called.Wait();
  EXPECT_EQ(transfer->Stop(), 1);
  const auto calls = threads.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "CreateAutoResetEvent");
  EXPECT_EQ(calls[1], "StartThread");
  // The worker looks at the event, and Stop clears it once more.
  EXPECT_GE(std::count(calls.begin(), calls.end(), "WaitForEvent(0)"), 2);
  EXPECT_EQ(log_.calls().size(), 2u);
}

TEST_F(HttpTransferTest, WorkerRunsOnItsOwnThreadAndEndsWithTheResult) {
  fakes::RecordingThreads threads;
  fakes::ScopedService<platform::Threads> installed(threads);
  internet_.Expect(Ok("from the worker"));
  internet_.Expect(Ok("on the caller"));
  std::unique_ptr<CLumHttpTransfer> transfer = MakeTransfer();
  ASSERT_TRUE(transfer->Start());
  log_.called.Wait();
  EXPECT_EQ(transfer->Stop(), 1);
  EXPECT_EQ(threads.exit_codes_at_close(), std::vector<std::uint32_t>{200});
  for (const std::string& call : threads.calls()) {
    EXPECT_NE(call.rfind("TerminateThread", 0), 0u) << "a finished worker is not terminated";
  }
  // The raise that worker never saw does not end a later run.
  EXPECT_TRUE(transfer->Run());
  const auto calls = log_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].result, 200);
  EXPECT_EQ(calls[0].body, "from the worker");
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
  EXPECT_EQ(calls[1].body, "on the caller");
  EXPECT_EQ(calls[1].thread, std::this_thread::get_id());
}

TEST_F(HttpTransferTest, NewStartClosesTheEarlierWorkerHandleFirst) {
  fakes::RecordingThreads threads;
  fakes::ScopedService<platform::Threads> installed(threads);
  internet_.Expect(Ok("one"));
  internet_.Expect(Ok().RespondWith(404));
  std::unique_ptr<CLumHttpTransfer> transfer = MakeTransfer();
  ASSERT_TRUE(transfer->Start());
  log_.called.Wait();
  // The owner starts again once the run has called back; waiting for its
  // handles to be closed as well keeps the fake alive for all its calls.
  for (int i = 0; internet_.open_handle_count() != 0; ++i) {
    ASSERT_LT(i, 100000) << "the first run never closed its handles";
    platform::PlatformThreads().SleepFor(0);
  }
  const std::size_t before_second = threads.calls().size();
  CallbackLog second_log;
  transfer->SetUrl(kUrl.c_str(), &Record, &second_log);
  ASSERT_TRUE(transfer->Start());
  const auto calls = threads.calls();
  ASSERT_GE(calls.size(), before_second + 2);
  EXPECT_EQ(calls[before_second], "CloseThread");
  EXPECT_EQ(calls[before_second + 1], "StartThread");
  second_log.called.Wait();
  EXPECT_EQ(transfer->Stop(), 1);
  ASSERT_EQ(threads.exit_codes_at_close().size(), 2u);
  EXPECT_EQ(threads.exit_codes_at_close()[1], 404u);
  ASSERT_EQ(second_log.calls().size(), 1u);
  EXPECT_EQ(second_log.calls()[0].result, 404);
  EXPECT_EQ(log_.calls().size(), 1u);
}

TEST_F(HttpTransferTest, StopEndsAWorkerBlockedInTheServiceWithResultFailed) {
  struct Case {
    const char* name;
    bool block_in_send;  // else in the first read
  };
  const Case cases[] = {{"blocked in the send", true}, {"blocked in a body read", false}};
  for (const Case& c : cases) {
    FakeInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    fakes::RecordingThreads threads;
    fakes::Notification reached;
    fakes::Notification released;
    threads.on_raise_event = [&] { released.Notify(); };
    fakes::ScopedService<platform::Threads> installed_threads(threads);
    auto block = [&] {
      reached.Notify();
      released.Wait();
    };
    Exchange exchange = Ok(Bytes(100)).Named(c.name);
    if (c.block_in_send) {
      exchange.before_send = block;
    } else {
      exchange.before_read = [block](std::size_t delivered) {
        if (delivered == 0) block();
      };
    }
    internet.Expect(exchange);

    CallbackLog log;
    CLumHttpTransfer transfer(DataPermit(kUrl));
    transfer.SetUrl(kUrl.c_str(), &Record, &log);
    ASSERT_TRUE(transfer.Start()) << c.name;
    reached.Wait();
    EXPECT_EQ(transfer.Stop(), 1) << c.name;

    const auto calls = log.calls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].result, 0) << c.name;
    EXPECT_TRUE(calls[0].body_null) << c.name;
    EXPECT_NE(calls[0].thread, std::this_thread::get_id()) << c.name;
    EXPECT_EQ(threads.exit_codes_at_close(), std::vector<std::uint32_t>{0}) << c.name;
    for (const std::string& call : threads.calls()) {
      EXPECT_NE(call, "SuspendThread") << c.name;
    }
    if (c.block_in_send) {
      // Seen right after the send: the response is not even looked at.
      const auto made = internet.calls();
      const auto send = std::find(made.begin(), made.end(), "SendRequest");
      ASSERT_NE(send, made.end()) << c.name;
      for (auto call = send + 1; call != made.end(); ++call) {
        EXPECT_EQ(call->rfind("CloseHandle", 0), 0u) << c.name << ": " << *call;
      }
    }
    EXPECT_EQ(internet.open_handle_count(), 0u) << c.name;
  }
}

TEST_F(HttpTransferTest, WorkerExitCodeCarriesNegativeResults) {
  fakes::RecordingThreads threads;
  fakes::ScopedService<platform::Threads> installed(threads);
  Exchange failing = Ok();
  failing.fail_connect = true;
  internet_.Expect(failing);
  std::unique_ptr<CLumHttpTransfer> transfer = MakeTransfer();
  ASSERT_TRUE(transfer->Start());
  log_.called.Wait();
  transfer->Stop();
  EXPECT_EQ(threads.exit_codes_at_close(), std::vector<std::uint32_t>{static_cast<std::uint32_t>(-4)});
}


// What a throwing callback was told before it threw.
struct ThrowingLog {
  std::mutex mutex;
  std::vector<std::int32_t> results;
  fakes::Notification called;
};

std::int32_t RecordThenThrow(std::int32_t result, const char*, std::int32_t, void* context) {
  ThrowingLog& log = *static_cast<ThrowingLog*>(context);
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    log.results.push_back(result);
  }
  log.called.Notify();
  throw std::runtime_error("the callback failed");
}

struct ThrowingCase {
  const char* name;
  Exchange exchange;
  std::int32_t result;
};

std::vector<ThrowingCase> ThrowingCases() {
  Exchange no_root = Ok();
  no_root.fail_root_open = true;
  return {
      {"complete body", Ok("body"), 200},
      {"HTTP status", Ok().RespondWith(404, "not here"), 404},
      {"no root handle", no_root, -3},
      {"body cut short", Ok(Bytes(100)).WithContentLength().FailingReadAfter(50), -6},
  };
}

TEST_F(HttpTransferTest, CallbackThatThrowsChangesNeitherResultNorCaller) {
  for (const ThrowingCase& c : ThrowingCases()) {
    FakeInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    Exchange exchange = c.exchange;
    exchange.name = c.name;
    internet.Expect(exchange);
    ThrowingLog log;
    CLumHttpTransfer transfer(DataPermit(kUrl));
    transfer.SetUrl(kUrl.c_str(), &RecordThenThrow, &log);
    bool ran = !(c.result == 200);
    EXPECT_NO_THROW(ran = transfer.Run()) << c.name;
    EXPECT_EQ(ran, c.result == 200) << c.name;
    EXPECT_EQ(log.results, std::vector<std::int32_t>{c.result}) << c.name;
    EXPECT_EQ(internet.open_handle_count(), 0u) << c.name;
  }
}

TEST_F(HttpTransferTest, WorkerWhoseCallbackThrowsEndsWithTheResult) {
  // Nothing above the worker's start routine could catch it.
  for (const ThrowingCase& c : ThrowingCases()) {
    fakes::RecordingThreads threads;
    fakes::ScopedService<platform::Threads> installed_threads(threads);
    FakeInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    Exchange exchange = c.exchange;
    exchange.name = c.name;
    internet.Expect(exchange);
    ThrowingLog log;
    CLumHttpTransfer transfer(DataPermit(kUrl));
    transfer.SetUrl(kUrl.c_str(), &RecordThenThrow, &log);
    ASSERT_TRUE(transfer.Start()) << c.name;
    log.called.Wait();
    transfer.Stop();
    EXPECT_EQ(threads.exit_codes_at_close(),
              std::vector<std::uint32_t>{static_cast<std::uint32_t>(c.result)})
        << c.name;
  }
}

// ---------------------------------------------------------------------------
// Time limits

// A server that goes quiet ends the run at the deadline with the result of a
// failed send or an incomplete body, each handle closed once.
TEST(HttpTransferTimeLimitTest, QuietServerEndsTheRunWithTheResultOfItsStep) {
  const WString secure_url = CORVEL_W("https://api.example.test:18443/api.php?a=common&m=stamp");
  struct Case {
    const char* name;
    const WString* url;
    Exchange exchange;
    std::int32_t result;
  };
  Exchange silent = Ok(Bytes(100));
  silent.block_send = true;
  Exchange no_tls = Exchange::Get(kHost, 18443, kPath).RespondWith(200, Bytes(100));
  no_tls.block_send = true;
  Exchange stalled = Ok(Bytes(100)).WithContentLength();
  stalled.block_read_after = 0;
  Exchange trickle = Ok(Bytes(100)).WithContentLength().InChunks({1, 1, 1, 1, 1});
  trickle.block_read_after = 5;
  Exchange unannounced = Ok(Bytes(100));
  unannounced.block_read_after = 40;
  const Case cases[] = {
      {"silent server", &kUrl, silent, TransferResult::kFailed},
      {"server that never starts TLS", &secure_url, no_tls, TransferResult::kFailed},
      {"body that never comes", &kUrl, stalled, TransferResult::kBodyIncomplete},
      {"trickling body", &kUrl, trickle, TransferResult::kBodyIncomplete},
      {"body without a length that stops", &kUrl, unannounced, TransferResult::kBodyIncomplete},
  };
  for (const Case& c : cases) {
    fakes::FakeHostModules modules;
    fakes::ScopedService<platform::HostModules> installed_modules(modules);
    ResetPermissionGateForTesting();
    FakeInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    Exchange script = c.exchange;
    script.name = c.name;
    internet.Expect(script);
    CallbackLog log;
    {
      CLumHttpTransfer transfer(DataPermit(*c.url));
      transfer.SetUrl(c.url->c_str(), &Record, &log);
      EXPECT_FALSE(transfer.Run()) << c.name;
    }
    const auto calls = log.calls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].result, c.result) << c.name;
    EXPECT_TRUE(calls[0].body_null) << c.name;
    EXPECT_EQ(internet.timer_times(), std::vector<std::uint32_t>{config::kExchangeDeadlineMs})
        << c.name;
    EXPECT_EQ(internet.running_timer_count(), 0u) << c.name;
    // A send still blocked keeps its handles until the server lets go.
    internet.ReleaseBlockedCalls();
    for (int i = 0; i < 500 && internet.open_handle_count() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(internet.open_handle_count(), 0u) << c.name;
    ResetPermissionGateForTesting();
  }
}

// The proxy check is an exchange of its own with its own deadline: a check
// address that never answers leaves the refusal as the result.
TEST_F(HttpTransferTest, ProxyCheckThatNeverAnswersEndsAtItsDeadline) {
  internet_.Expect(Ok().RespondWith(403));
  fakes::ProxyCheck check = fakes::ProxyCheck::Answering(200);
  check.block_open = true;
  internet_.Expect(check);
  std::unique_ptr<CLumHttpTransfer> transfer = MakeTransfer();
  EXPECT_FALSE(transfer->Run());
  const auto calls = log_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].result, 403);
  EXPECT_EQ(internet_.timer_times().size(), 2u) << "the transfer's and the check's";
  EXPECT_EQ(internet_.running_timer_count(), 0u);
  EXPECT_EQ(internet_.open_handle_count(), 1u) << "the check's root, with its open";
  internet_.ReleaseBlockedCalls();
  for (int i = 0; i < 500 && internet_.open_handle_count() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(internet_.open_handle_count(), 0u);
}

}  // namespace
}  // namespace corvel
