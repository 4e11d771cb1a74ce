#include "http/keyed_request.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/body_bytes.h"
#include "config/settings.h"
#include "fakes/fake_host_modules.h"
#include "fakes/fake_internet.h"
#include "fakes/fake_url_services.h"
#include "http/internet_exchange.h"
#include "http/permission_gate.h"
#include "platform/internet.h"

namespace corvel {
namespace {

using fakes::Exchange;
using fakes::FakeInternet;
using fakes::Utf8;
using Headers = std::map<WString, WString>;

// The explicit port lets a test tell that the port is taken from the URL: 18443 has to reach the
// connection here, while kPlainUrl names no port and has to end up on 80.
const WString kSecureUrl = CORVEL_W("https://keys.example.test:18443/api.php");
const WString kPlainUrl = CORVEL_W("http://keys.example.test/api.php");
const WString kHost = CORVEL_W("keys.example.test");
const WString kPath = CORVEL_W("/api.php");
const WString kResult = CORVEL_W("API-RESULT");
const WString kVerify = CORVEL_W("API-VERIFY");

// RELOAD | NO_CACHE_WRITE | KEEP_CONNECTION | NO_COOKIES | NO_AUTH | NO_UI:
// the answer carries the user's key and must not land in the disk cache.
constexpr std::uint32_t kPlainFlags = 0x844C0200u;
// Differs from kPlainFlags in the single bit 0x00800000: 0x844C0200 | 0x00800000 = 0x84CC0200.
constexpr std::uint32_t kSecureFlags = 0x84CC0200u;  // and SECURE

const char kContentType[] = "Content-Type: application/x-www-form-urlencoded\r\n";
const char kAgent[] =
    "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1; Trident/4.0; .NET CLR 2.0.50727; Nimbrel)";

using testing_bytes::Bytes;

// Widens one byte to one character. That is correct only because Bytes yields plain ASCII, and it
// keeps the character count equal to `count`, on which the buffer sizes in the header query table
// depend.
WString WideBytes(std::size_t count) {
  const std::string bytes = Bytes(count);
  return WString(bytes.begin(), bytes.end());
}

// The stamp form's exchange on kSecureUrl, answered 200 with `body`.
Exchange StampPost(std::string body = std::string()) {
  // The expected body has `a` before `m` although SetStampParams sets `m` first, so a match also
  // proves that parameters are sent in key order and not in the order they were set.
  return Exchange::Post(kHost, 18443, kPath, "a=common&m=stamp").RespondWith(200, std::move(body));
}

// Works on its own copy and returns it, so a field without a chaining setter can be changed inside
// a table initializer. Lambdas passed here must capture nothing, because only those convert to a
// plain function pointer.
Exchange With(Exchange exchange, void (*change)(Exchange&)) {
  change(exchange);
  return exchange;
}

// The gate runs for real with an empty host (no policy module, so the
// permitting fallback decides); WinINet is the fake.
class KeyedRequestTest : public ::testing::Test {
 protected:
  // The gate keeps state beyond one test, so it is reset on both sides. Members are built before
  // this body runs and destroyed after the destructor body, so both resets happen while the fakes
  // are still installed.
  KeyedRequestTest() { ResetPermissionGateForTesting(); }
  ~KeyedRequestTest() override { ResetPermissionGateForTesting(); }

  // A request for the stamp form, as the user-key exchange builds it.
  static void SetStampParams(FormPostRequest& request) {
    // Set in the reverse of key order on purpose of the check in StampPost: the body must still
    // come out as a=common&m=stamp.
    request.SetParam(CORVEL_W("m"), CORVEL_W("stamp"));
    request.SetParam(CORVEL_W("a"), CORVEL_W("common"));
  }

  // Declaration order matters: each fake stands before the ScopedService built from it.
  // Destruction runs in reverse, so the installation ends before the fake it refers to is gone.
  fakes::FakeHostModules modules_;
  fakes::ScopedService<platform::HostModules> installed_modules_{modules_};
  FakeInternet internet_;
  fakes::ScopedService<platform::Internet> installed_internet_{internet_};
};

// ---------------------------------------------------------------------------
// The request as it goes out

TEST_F(KeyedRequestTest, FormGoesOutAsOnePostWithItsBodyAndFlags) {
  struct Case {
    const char* name;
    WString url;
    // Treated as a flag, not as a count or a boolean 1: the row with -5 expects the same request
    // flags as the row with 1.
    std::int32_t secure;
    std::vector<WString> raw_items;
    std::uint16_t port;
    std::string body;
    std::uint32_t flags;
  };
  // In the last row the raw item keeps its space and is joined to the sorted parameters with an
  // ampersand, giving x=1 2&a=common&m=stamp.
  const Case cases[] = {
      {"secure, parameters in key order", kSecureUrl, 1, {}, 18443, "a=common&m=stamp",
       kSecureFlags},
      {"any nonzero secure value", kSecureUrl, -5, {}, 18443, "a=common&m=stamp", kSecureFlags},
      {"plain on the default port", kPlainUrl, 0, {}, 80, "a=common&m=stamp", kPlainFlags},
      {"raw items go first, unescaped", kPlainUrl, 0, {CORVEL_W("x=1 2")}, 80,
       "x=1 2&a=common&m=stamp", kPlainFlags},
  };
  for (const Case& c : cases) {
    // A fresh fake for each case, installed over the fixture's one, so the records hold this
    // case's calls alone and index 0 below is the right root and request.
    FakeInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    internet.Expect(Exchange::Post(kHost, c.port, kPath, c.body).RespondWith(200).Named(c.name));

    FormPostRequest request(c.url, c.secure);
    request.rawItems = c.raw_items;
    SetStampParams(request);
    EXPECT_TRUE(PostForm(request)) << c.name;

    // The agent is read with a "<null>" fallback so that a missing string fails as a readable
    // mismatch instead of throwing from an empty optional. Proxy and bypass must be absent because
    // the preconfigured access type takes both from the system settings.
    const auto roots = internet.roots();
    ASSERT_EQ(roots.size(), 1u) << c.name;
    EXPECT_EQ(Utf8(roots[0].agent.value_or(CORVEL_W("<null>"))), kAgent) << c.name;
    EXPECT_EQ(roots[0].access_type, platform::kInternetOpenTypePreconfig) << c.name;
    EXPECT_FALSE(roots[0].proxy.has_value()) << c.name;
    EXPECT_FALSE(roots[0].proxy_bypass.has_value()) << c.name;
    EXPECT_EQ(roots[0].flags, 0u) << c.name;

    const auto requests = internet.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    const fakes::RequestRecord& r = requests[0];
    EXPECT_FALSE(r.user_name_given) << c.name;
    EXPECT_FALSE(r.password_given) << c.name;
    EXPECT_EQ(r.connect_flags, 0u) << c.name;
    EXPECT_EQ(Utf8(r.version.value_or(CORVEL_W("<null>"))), "HTTP/1.0") << c.name;
    EXPECT_FALSE(r.referrer_given) << c.name;
    EXPECT_FALSE(r.accept_types_given) << c.name;
    EXPECT_EQ(r.flags, c.flags) << std::hex << c.name;
    EXPECT_TRUE(r.header_additions.empty()) << c.name;
    EXPECT_EQ(r.sends, 1) << c.name;
    EXPECT_EQ(Utf8(r.send_headers.value_or(CORVEL_W("<null>"))), kContentType) << c.name;
    // The length is counted in characters without the terminator: 47 for the header text plus 2
    // for the line end, 49 in all. Since the headers are passed as wide text, a length in bytes
    // would be 98 and would be wrong here.
    EXPECT_EQ(r.send_headers_length, std::strlen(kContentType)) << c.name;
  }
}

// The length passed to a wide query is in bytes, so 260 means 130 two-byte characters including
// the terminator. The status is looked at as the first query because it is asked before the key
// headers.
TEST_F(KeyedRequestTest, StatusIsAskedWideThroughA260ByteBuffer) {
  internet_.Expect(StampPost());
  FormPostRequest request(kSecureUrl, 1);
  SetStampParams(request);
  ASSERT_TRUE(PostForm(request));
  const auto queries = internet_.requests().at(0).queries;
  ASSERT_FALSE(queries.empty());
  EXPECT_TRUE(queries[0].wide);
  EXPECT_EQ(queries[0].level, platform::kHttpQueryStatusCode);
  EXPECT_EQ(queries[0].length_on_entry, 260u);
}

// ---------------------------------------------------------------------------
// Answers

TEST_F(KeyedRequestTest, AnswerDecidesResultBodyAndHeaders) {
  const std::string stamp_json = "{\"stamp\":\"ST1\"}";
  struct Case {
    const char* name;
    Exchange exchange;
    bool posted;
    std::optional<std::string> body;  // none: left as it was
    std::optional<Headers> headers;   // none: left as it was
    bool body_read;
  };
  const Case cases[] = {
      {"200 with both headers", StampPost(stamp_json).WithHeader("API-RESULT", "1").WithHeader(
                                    "API-VERIFY", "abc"),
       true, stamp_json, Headers{{kResult, CORVEL_W("1")}, {kVerify, CORVEL_W("abc")}}, true},
      {"200 with an empty body", StampPost().WithHeader("API-RESULT", "1"), true, "",
       Headers{{kResult, CORVEL_W("1")}}, true},
      {"no API-VERIFY", StampPost("x").WithHeader("API-RESULT", "1002"), true, "x",
       Headers{{kResult, CORVEL_W("1002")}}, true},
      {"neither header: still true", StampPost("x").WithHeader("Other", "1"), true, "x",
       Headers{}, true},
      {"header names without regard to case", StampPost().WithHeader("api-verify", "v"), true, "",
       Headers{{kVerify, CORVEL_W("v")}}, true},
      {"empty header value is present", StampPost().WithHeader("API-RESULT", ""), true, "",
       Headers{{kResult, WString()}}, true},
      {"only the first occurrence",
       StampPost().WithHeader("API-RESULT", "1").WithHeader("API-RESULT", "2"), true, "",
       Headers{{kResult, CORVEL_W("1")}}, true},
      {"zero byte cuts the body", StampPost(std::string("ab\0cd", 5)), true, "ab", Headers{},
       true},
      {"302", StampPost("moved").RespondWith(302, "moved").WithHeader("API-RESULT", "1"), false,
       std::nullopt, std::nullopt, false},
      {"500", StampPost().RespondWith(500, "oops").WithHeader("API-RESULT", "1"), false,
       std::nullopt, std::nullopt, false},
      {"status \"2000\"", With(StampPost("x"), [](Exchange& e) { e.status_text = "2000"; }),
       false, std::nullopt, std::nullopt, false},
      {"status \"20\"", With(StampPost("x"), [](Exchange& e) { e.status_text = "20"; }), false,
       std::nullopt, std::nullopt, false},
      {"status unreadable", With(StampPost("x"), [](Exchange& e) { e.status_text.reset(); }),
       false, std::nullopt, std::nullopt, false},
      {"read fails midway: headers captured, body kept",
       StampPost(Bytes(20000)).WithHeader("API-RESULT", "1").FailingReadAfter(9000), false,
       std::nullopt, Headers{{kResult, CORVEL_W("1")}}, true},
      {"read fails at once", StampPost("x").FailingReadAfter(0), false, std::nullopt, Headers{},
       true},
  };
  for (const Case& c : cases) {
    FakeInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    Exchange exchange = c.exchange;
    exchange.name = c.name;
    internet.Expect(exchange);

    FormPostRequest request(kSecureUrl, 1);
    SetStampParams(request);
    request.body = "earlier body";
    const Headers earlier = {{CORVEL_W("earlier"), CORVEL_W("kept")}};
    request.headers = earlier;
    EXPECT_EQ(PostForm(request), c.posted) << c.name;
    EXPECT_EQ(request.body, c.body.value_or("earlier body")) << c.name;
    EXPECT_EQ(request.headers, c.headers.value_or(earlier)) << c.name;
    const auto calls = internet.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "QueryDataAvailable") > 0, c.body_read)
        << c.name;
  }
}

TEST_F(KeyedRequestTest, BodyArrivesWholeHoweverItIsChunked) {
  // A read that returns less than was asked for is not the end of the answer. Some lists add up to
  // less than the body, such as 3 + 5 + 7 + 11 + 13 = 39 of 20000 bytes, and the rest must still
  // arrive. The list 8191, 1, 8193 puts piece borders right at and beyond the 8192-byte step of
  // the buffer.
  const std::string body = Bytes(20000);
  const std::vector<std::vector<std::size_t>> chunkings = {
      {}, {1}, {100, 19900}, {8192, 8192, 3616}, {8191, 1, 8193}, {3, 5, 7, 11, 13},
  };
  for (const auto& chunks : chunkings) {
    FakeInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    internet.Expect(StampPost(body).InChunks(chunks));
    FormPostRequest request(kSecureUrl, 1);
    SetStampParams(request);
    EXPECT_TRUE(PostForm(request)) << chunks.size() << " pieces";
    EXPECT_EQ(request.body, body) << chunks.size() << " pieces";
  }
}

// The answer is held whole in memory: past the ceiling a transfer keeps,
// nothing more is read, and the key call fails as for any unusable answer.
TEST_F(KeyedRequestTest, AnswerIsReadUpToFiveMebibytesAndNoFurther) {
  constexpr std::size_t kCeiling = 5 * 1024 * 1024;
  struct Case {
    const char* name;
    std::size_t size;
    bool posted;
  };
  const Case cases[] = {
      {"1 MiB", 1024 * 1024, true},
      {"exactly 5 MiB", kCeiling, true},
      {"5 MiB and a byte", kCeiling + 1, false},
      {"20 MiB", 4 * kCeiling, false},
  };
  for (const Case& c : cases) {
    FakeInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    const std::string body = Bytes(c.size);
    internet.Expect(StampPost(body).WithHeader("API-RESULT", "1").Named(c.name));
    FormPostRequest request(kSecureUrl, 1);
    SetStampParams(request);
    request.body = "earlier body";
    EXPECT_EQ(PostForm(request), c.posted) << c.name;
    EXPECT_TRUE(request.body == (c.posted ? body : "earlier body")) << c.name;
    const auto requests = internet.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    // The read that crosses the ceiling is the last one, of 64 KiB at most.
    EXPECT_LE(requests[0].body_bytes_read, kCeiling + 64 * 1024)
        << c.name;
    EXPECT_EQ(internet.open_handle_count(), 0u) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Failures on the way

TEST_F(KeyedRequestTest, EveryOpenFailureGivesFalseWithHandlesClosedChildrenFirst) {
  // Handles are opened as root, connection, request, and then the request is sent. A failure at
  // one stage leaves exactly the handles from earlier stages to close, newest first: when opening
  // the request fails, the connection is closed and then the root. The handle that never opened
  // must not be closed.
  struct Case {
    const char* name;
    void (*fault)(Exchange&);
    std::vector<std::string> closes;  // in order, after the failing call
  };
  const Case cases[] = {
      {"root", [](Exchange& e) { e.fail_root_open = true; }, {}},
      {"connection", [](Exchange& e) { e.fail_connect = true; }, {"CloseHandle(root)"}},
      {"request", [](Exchange& e) { e.fail_open_request = true; },
       {"CloseHandle(connection)", "CloseHandle(root)"}},
      {"send", [](Exchange& e) { e.fail_send = true; },
       {"CloseHandle(request)", "CloseHandle(connection)", "CloseHandle(root)"}},
  };
  for (const Case& c : cases) {
    FakeInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    Exchange exchange = StampPost("never read").WithHeader("API-RESULT", "1").Named(c.name);
    c.fault(exchange);
    internet.Expect(exchange);

    FormPostRequest request(kSecureUrl, 1);
    SetStampParams(request);
    request.body = "earlier";
    EXPECT_FALSE(PostForm(request)) << c.name;
    EXPECT_EQ(request.body, "earlier") << c.name;
    EXPECT_TRUE(request.headers.empty()) << c.name;
    EXPECT_EQ(internet.open_handle_count(), 0u) << c.name;

    auto calls = internet.calls();
    std::vector<std::string> closes;
    for (const std::string& call : calls) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test
      // that accepts CloseHandle for any kind of handle.
      if (call.rfind("CloseHandle", 0) == 0) closes.push_back(call);
    }
    EXPECT_EQ(closes, c.closes) << c.name;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ReadData"), 0) << c.name;
  }
}

TEST_F(KeyedRequestTest, SuccessClosesRequestConnectionAndRootInThatOrder) {
  internet_.Expect(StampPost("x"));
  FormPostRequest request(kSecureUrl, 1);
  SetStampParams(request);
  ASSERT_TRUE(PostForm(request));
  const auto calls = internet_.calls();
  // Has to stop the test when it fails: with fewer than three calls, calls.end() - 3 would point
  // before the beginning. Taking the tail also proves that no call follows the closing of the
  // root.
  ASSERT_GE(calls.size(), 3u);
  const std::vector<std::string> tail(calls.end() - 3, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"CloseHandle(request)", "CloseHandle(connection)",
                                            "CloseHandle(root)"}));
}

// A key service that goes quiet ends the POST at the deadline: false, no
// body kept, every handle closed once.
TEST_F(KeyedRequestTest, QuietServiceEndsThePostWithFalse) {
  struct Case {
    const char* name;
    bool block_send;
    std::optional<std::size_t> block_read_after;
  };
  const Case cases[] = {{"silent service", true, std::nullopt},
                        {"answer that stops midway", false, 4}};
  for (const Case& c : cases) {
    FakeInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    Exchange exchange =
        Exchange::Post(kHost, 80, kPath, "a=common&m=stamp").RespondWith(200, "key=secret").Named(c.name);
    exchange.block_send = c.block_send;
    exchange.block_read_after = c.block_read_after;
    internet.Expect(exchange);
    FormPostRequest request(kPlainUrl, 0);
    SetStampParams(request);
    request.body = "earlier";
    EXPECT_FALSE(PostForm(request)) << c.name;
    EXPECT_EQ(request.body, "earlier") << c.name;
    EXPECT_EQ(internet.timer_times(), std::vector<std::uint32_t>{config::kExchangeDeadlineMs})
        << c.name;
    EXPECT_EQ(internet.running_timer_count(), 0u) << c.name;
    // A send still blocked keeps its handles until the service lets go.
    internet.ReleaseBlockedCalls();
    for (int i = 0; i < 500 && internet.open_handle_count() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(internet.open_handle_count(), 0u) << c.name;
  }
}

TEST_F(KeyedRequestTest, GateRefusalGivesFalseBeforeAnyWinInetCall) {
  // Together these replace the permitting fallback with a policy module: the host path is
  // registered, the module is loaded from that directory, and its answer of 0 is a refusal. The
  // refusal must come before even the root is opened, and the module is asked once, with the
  // complete URL.
  modules_.SetStringValue(kHostAppPathKey, kHostAppPathValue, CORVEL_W("C:\\Host"));
  modules_.LoadModule(CORVEL_W("C:\\Host\\statistic.dll"));
  modules_.SetPolicyAnswer(0);
  FormPostRequest request(kSecureUrl, 1);
  SetStampParams(request);
  EXPECT_FALSE(PostForm(request));
  EXPECT_TRUE(internet_.calls().empty());
  const auto asked = modules_.policy_calls();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(Utf8(asked[0].url), Utf8(kSecureUrl));
  EXPECT_EQ(asked[0].category, 7);
  EXPECT_EQ(asked[0].fallbackPolicy, 1);
}

// The two blocks share internet_, and their order matters. The empty URL is turned down before the
// gate and before any call, so the list is still empty when the second block starts and holds only
// that block's own two calls. A URL that fails to split is noticed after the root is open, so the
// root must be closed again and no connection attempted.
TEST_F(KeyedRequestTest, UnusableUrlGivesFalseWithoutConnecting) {
  {
    FormPostRequest request(WString(), 1);
    SetStampParams(request);
    EXPECT_FALSE(PostForm(request)) << "empty URL";
    EXPECT_TRUE(internet_.calls().empty()) << "empty URL";
    EXPECT_TRUE(modules_.policy_calls().empty()) << "empty URL: the gate is not asked";
  }
  {
    fakes::ScriptedUrlServices services;
    fakes::ScopedService<platform::UrlServices> installed(services);
    services.crack_script = {fakes::ScriptedUrlServices::Step::kFail,
                             fakes::ScriptedUrlServices::Step::kFail};
    FormPostRequest request(kSecureUrl, 1);
    SetStampParams(request);
    EXPECT_FALSE(PostForm(request)) << "URL that does not split";
    EXPECT_EQ(internet_.calls(), (std::vector<std::string>{"OpenRoot", "CloseHandle(root)"}));
  }
}

// ---------------------------------------------------------------------------
// Header queries

// A request handle on a sent request, for the header readers alone; its
// handles are closed with it.
class SentRequest {
 public:
  // Runs the open sequence by hand, without PostForm, so the header readers see a request that no
  // other code has queried. The fake is kept by reference and must outlive this object, because
  // the destructor calls into it.
  SentRequest(FakeInternet& internet, Exchange exchange) : internet_(internet) {
    internet_.Expect(std::move(exchange));
    root_ = internet_.OpenRoot(nullptr, 0, nullptr, nullptr, 0);
    connection_ = internet_.Connect(root_, kHost.c_str(), 80, nullptr, nullptr,
                                    platform::kInternetServiceHttp, 0, 0);
    request_ = internet_.OpenRequest(connection_, CORVEL_W("POST"), kPath.c_str(), nullptr,
                                     nullptr, nullptr, 0, 0);
    internet_.SendRequest(request_, nullptr, 0, nullptr, 0);
  }
  // A copy would hold the same three handles and close them a second time.
  SentRequest(const SentRequest&) = delete;
  SentRequest& operator=(const SentRequest&) = delete;
  ~SentRequest() {
    internet_.CloseHandle(request_);
    internet_.CloseHandle(connection_);
    internet_.CloseHandle(root_);
  }

  platform::InternetHandle get() const { return request_; }

  // The buffer sizes stated by the custom queries so far.
  std::vector<std::uint32_t> CustomLengths() const {
    std::vector<std::uint32_t> lengths;
    // Index 0 is right because a test creates one SentRequest per fake. Status queries have a
    // different level and are left out, so the result lists just the tries made for header values.
    const auto queries = internet_.requests().at(0).queries;
    for (const auto& query : queries) {
      if (query.level == platform::kHttpQueryCustom) lengths.push_back(query.length_on_entry);
    }
    return lengths;
  }

 private:
  FakeInternet& internet_;
  platform::InternetHandle root_ = nullptr;
  platform::InternetHandle connection_ = nullptr;
  platform::InternetHandle request_ = nullptr;
};

// For a custom query the buffer carries the header name in and the value out, and lengths are in
// bytes. The first try states 260; after a failure the second states the reported size plus one
// wide character, but never less than the name with its terminator needs. There is no third try.
TEST(KeyedHeaderQueryTest, ValueOfAnyLengthIsReadWholeWhateverSizeTheServiceReports) {
  const WString long_name(300, 'N');
  struct Case {
    const char* name;
    WString header;
    std::optional<std::size_t> value_chars;  // none: the header is absent
    void (*report)(Exchange&);               // null: the size needed, terminator included
    bool found;
    std::vector<std::uint32_t> lengths;  // stated, try by try
  };
  // With 129 characters, (129 + 1) * 2 = 260 fits at once. With 130, 262 is reported and 264 is
  // stated. An odd 601 leads to 604, a whole number of wide characters. Sizes 3 and 0 are raised
  // to the 22 bytes of API-VERIFY, (10 + 1) * 2. 1 MiB gives 1048576 + 2 = 1048578, while one byte
  // more ends the search after the first try.
  const Case cases[] = {
      {"fits the first buffer exactly", kVerify, 129, nullptr, true, {260}},
      {"one character more", kVerify, 130, nullptr, true, {260, 264}},
      {"300 characters", kVerify, 300, nullptr, true, {260, 604}},
      {"5000 characters", kVerify, 5000, nullptr, true, {260, 10004}},
      {"size without terminator", kVerify, 300,
       [](Exchange& e) { e.needed_size_without_terminator = true; }, true, {260, 602}},
      {"odd size", kVerify, 300, [](Exchange& e) { e.reported_needed_size = 601; }, true,
       {260, 604}},
      {"size smaller than the name", kVerify, 300,
       [](Exchange& e) { e.reported_needed_size = 3; }, false, {260, 22}},
      {"size zero", kVerify, 300, [](Exchange& e) { e.reported_needed_size = 0; }, false,
       {260, 22}},
      {"size that would wrap", kVerify, 300,
       [](Exchange& e) { e.reported_needed_size = std::numeric_limits<std::uint32_t>::max(); },
       false, {260}},
      {"size of 1 MiB is asked for", kVerify, 300,
       [](Exchange& e) { e.reported_needed_size = 1024 * 1024; }, true, {260, 1048578}},
      {"size over 1 MiB is not", kVerify, 300,
       [](Exchange& e) { e.reported_needed_size = 1024 * 1024 + 1; }, false, {260}},
      {"absent: asked twice, not found", kVerify, std::nullopt, nullptr, false, {260, 262}},
      // The first try states fewer bytes than the name fills; the buffer
      // holds it all the same.
      {"name longer than the first buffer", long_name, 20, nullptr, true, {300, 602}},
  };
  for (const Case& c : cases) {
    FakeInternet internet;
    const WString expected = WideBytes(c.value_chars.value_or(0));
    Exchange exchange = Exchange().RespondWith(200).WithHeader("Other", "x").Named(c.name);
    // When value_chars is empty only the header "Other" exists, which is how the absent case is
    // made. The lengths 260 and 262 there show the second try adding two bytes to the first size.
    if (c.value_chars) exchange.WithHeader(Utf8(c.header), Utf8(expected));
    if (c.report != nullptr) c.report(exchange);
    SentRequest request(internet, std::move(exchange));

    WString value = CORVEL_W("untouched");
    EXPECT_EQ(QueryHeaderText(internet, request.get(), c.header, value), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(value.size(), expected.size()) << c.name;
      EXPECT_TRUE(value == expected) << c.name;
    }
    EXPECT_EQ(request.CustomLengths(), c.lengths) << c.name;
    const auto queries = internet.requests().at(0).queries;
    for (const auto& query : queries) EXPECT_TRUE(query.wide) << c.name;
    ASSERT_FALSE(queries.empty()) << c.name;
    // The first try may overwrite the buffer, so the name has to be written again before the
    // second one; otherwise the retry would ask for whatever was left there.
    EXPECT_EQ(queries.back().name, Utf8(c.header)) << c.name << ": the name is copied in again";
  }
}

TEST(KeyedHeaderQueryTest, CaptureEmptiesTheMapAndKeepsOnlyTheTwoKeyHeaders) {
  FakeInternet internet;
  SentRequest request(internet, Exchange()
                                    .RespondWith(200)
                                    .WithHeader("API-VERIFY", "v")
                                    .WithHeader("vt", "9")
                                    .WithHeader("API-RESULT", "1"));
  // One entry is foreign and one has a key that is about to be captured, so both removal and
  // replacement are checked. The answer's "vt" header must be neither stored nor asked for. Both
  // values fit the first buffer, so each name is asked exactly once, API-RESULT first.
  Headers headers = {{CORVEL_W("stale"), CORVEL_W("x")}, {kResult, CORVEL_W("old")}};
  CaptureKeyHeaders(internet, request.get(), headers);
  EXPECT_EQ(headers, (Headers{{kResult, CORVEL_W("1")}, {kVerify, CORVEL_W("v")}}));
  std::vector<std::string> asked;
  const auto queries = internet.requests().at(0).queries;
  for (const auto& query : queries) asked.push_back(query.name);
  EXPECT_EQ(asked, (std::vector<std::string>{"API-RESULT", "API-VERIFY"}));
}

// ---------------------------------------------------------------------------
// The body buffer

TEST(CCustomMemFileTest, GrowsInWholeStepsToTheSmallestThatHoldsTheBytes) {
  // The buffer grows in steps of 8192 bytes. 8193 bytes need two steps, 16384, and 20000 need
  // three, 24576. At these sizes the capacity depends on the total alone, so one write of 20000
  // and 20000 writes of one byte end up the same.
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;
    std::size_t capacity;
    std::size_t size;
  };
  const Case cases[] = {
      {"nothing written", {}, 0, 0},
      {"empty write allocates nothing", {0}, 0, 0},
      {"one byte", {1}, 8192, 1},
      {"one whole step", {8192}, 8192, 8192},
      {"a step and a byte at once", {8193}, 16384, 8193},
      {"a step, then a byte", {8192, 1}, 16384, 8193},
      {"20000 at once", {20000}, 24576, 20000},
      {"20000 in reads of 8192", {8192, 8192, 3616}, 24576, 20000},
      {"20000 in uneven pieces", {1, 8191, 2, 11806}, 24576, 20000},
      {"20000 byte by byte", std::vector<std::size_t>(20000, 1), 24576, 20000},
  };
  const std::string source = Bytes(20000);
  for (const Case& c : cases) {
    CCustomMemFile file;
    // Consecutive slices of one source are written, so bytes lost, doubled or misplaced when the
    // buffer is moved make the final text differ.
    std::size_t at = 0;
    for (std::size_t count : c.writes) {
      ASSERT_TRUE(file.Write(source.data() + at, count)) << c.name;
      at += count;
    }
    EXPECT_EQ(file.capacity(), c.capacity) << c.name;
    EXPECT_EQ(file.size(), c.size) << c.name;
    EXPECT_EQ(file.ReadText(), source.substr(0, at)) << c.name << ": the bytes survive growth";
  }
}

// Growing to the smallest whole step each time would copy a large answer
// once per read; past the first steps it grows by half again.
TEST(CCustomMemFileTest, LargeAnswerGrowsByHalfAgainInWholeSteps) {
  const std::string answer = Bytes(100000);
  CCustomMemFile file;
  std::vector<std::size_t> capacities;
  // Twelve writes of 8192 bytes fill 98304, and the thirteenth brings the remaining 1696, which
  // forces the last growth.
  for (std::size_t at = 0; at < answer.size(); at += 8192) {
    ASSERT_TRUE(file.Write(answer.data() + at, std::min<std::size_t>(8192, answer.size() - at)));
    if (capacities.empty() || capacities.back() != file.capacity()) {
      capacities.push_back(file.capacity());
    }
  }
  // Each new capacity is half again the old one, rounded up to a whole step: 24576 * 1.5 = 36864
  // becomes 40960, and 40960 * 1.5 = 61440 becomes 65536. The final 98304 * 1.5 = 147456 is
  // already 18 whole steps, more than the 13 that 100000 bytes would need.
  EXPECT_EQ(capacities, (std::vector<std::size_t>{8192, 16384, 24576, 40960, 65536, 98304,
                                                   147456}));
  EXPECT_EQ(file.size(), answer.size());
  EXPECT_EQ(file.ReadText(), answer);
}

TEST(CCustomMemFileTest, TextStopsAtTheFirstZeroByte) {
  // The cut applies to the joined text, not to single writes: "ef" written after "ab\0cd" never
  // shows, and a zero in the second write still leaves the first write whole. Lengths are passed
  // explicitly so that the zeros get into the test strings at all.
  const struct {
    const char* name;
    std::vector<std::string> writes;
    std::string text;
  } cases[] = {
      {"no zero", {"abc", "def"}, "abcdef"},
      {"zero inside a write", {std::string("ab\0cd", 5), "ef"}, "ab"},
      {"zero first", {std::string("\0abc", 4)}, ""},
      {"zero in a later write", {"abc", std::string("d\0e", 3)}, "abcd"},
  };
  for (const auto& c : cases) {
    CCustomMemFile file;
    for (const std::string& bytes : c.writes) ASSERT_TRUE(file.Write(bytes.data(), bytes.size()));
    EXPECT_EQ(file.ReadText(), c.text) << c.name;
  }
}

TEST(CCustomMemFileTest, SizeThatWouldWrapIsRefusedAndChangesNothing) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const char bytes[] = "0123456789";
  // The bytes are never read that far: such sizes are refused first.
  const std::size_t counts[] = {kMax, kMax - 9, kMax - 100};
  for (std::size_t count : counts) {
    CCustomMemFile file;
    ASSERT_TRUE(file.Write(bytes, 10));
    EXPECT_FALSE(file.Write(bytes, count)) << count;
    EXPECT_EQ(file.capacity(), 8192u) << count;
    EXPECT_EQ(file.size(), 10u) << count;
    EXPECT_EQ(file.ReadText(), "0123456789") << count;
  }
}

}  // namespace
}  // namespace corvel
