// The contract of the WinINet service, run against the platform's own. The
// native one reaches no network: every call fails there, with a reason. So
// what both share is how calls fail and the thread's last error; a whole
// exchange with a loopback server is for WinINet under Wine only.

#include "platform/internet.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/wide_string.h"

#if defined(_WIN32)
#include "push/loopback.h"
#endif

namespace corvel::platform {
namespace {

Internet& Service() { return PlatformInternet(); }

TEST(InternetContractTest, LastErrorIsKeptPerThread) {
  Service().SetLastErrorCode(kErrorInternetCannotConnect);
  EXPECT_EQ(Service().LastError(), kErrorInternetCannotConnect);
  std::uint32_t found_there = 0;
  std::uint32_t set_there = 0;
  std::thread([&] {
    found_there = Service().LastError();
    Service().SetLastErrorCode(kErrorInternetTimeout);
    set_there = Service().LastError();
  }).join();
  EXPECT_NE(found_there, kErrorInternetCannotConnect);
  EXPECT_EQ(set_there, kErrorInternetTimeout);
  // Starting and joining the thread may leave a value of its own here (it
  // does on Windows), but never the other thread's.
  EXPECT_NE(Service().LastError(), kErrorInternetTimeout);
}

// The transfer reads the last error after a failed call to tell a short
// buffer from a missing header, and reports the rest: a failure always
// leaves a reason.
TEST(InternetContractTest, CallsWithoutAHandleFailWithAReason) {
  const WChar* const kHeaders = CORVEL_W("X-Test: 1\r\n");
  struct Case {
    const char* name;
    std::function<bool()> call;  // true when the call failed as it should
  };
  const Case cases[] = {
      {"Connect",
       [&] {
         return Service().Connect(nullptr, CORVEL_W("127.0.0.1"), 80, nullptr, nullptr,
                                  kInternetServiceHttp, 0, 0) == nullptr;
       }},
      {"OpenRequest",
       [&] {
         return Service().OpenRequest(nullptr, CORVEL_W("GET"), CORVEL_W("/"), nullptr, nullptr,
                                      nullptr, 0, 0) == nullptr;
       }},
      {"OpenUrl",
       [&] {
         return Service().OpenUrl(nullptr, CORVEL_W("http://127.0.0.1/"), nullptr, 0, 0, 0) ==
                nullptr;
       }},
      {"AddRequestHeadersWide",
       [&] {
         return !Service().AddRequestHeadersWide(nullptr, kHeaders, kTextToTerminator,
                                                 kHttpAddReqFlagAdd);
       }},
      {"AddRequestHeadersNarrow",
       [&] {
         return !Service().AddRequestHeadersNarrow(nullptr, "X-Test: 1\r\n", kTextToTerminator,
                                                   kHttpAddReqFlagAdd);
       }},
      {"SendRequest", [&] { return !Service().SendRequest(nullptr, nullptr, 0, "abc", 3); }},
      {"QueryInfoWide",
       [&] {
         WChar buffer[16] = {};
         std::uint32_t length = sizeof(buffer);
         return !Service().QueryInfoWide(nullptr, kHttpQueryStatusCode, buffer, &length, nullptr);
       }},
      {"QueryInfoNarrow",
       [&] {
         char buffer[16] = "X-Test";
         std::uint32_t length = sizeof(buffer);
         std::uint32_t index = 0;
         return !Service().QueryInfoNarrow(nullptr, kHttpQueryCustom, buffer, &length, &index);
       }},
      {"ReadData",
       [&] {
         char buffer[16];
         std::uint32_t read = 99;
         return !Service().ReadData(nullptr, buffer, sizeof(buffer), &read) && read == 0;
       }},
      {"QueryDataAvailable",
       [&] {
         std::uint32_t available = 99;
         return !Service().QueryDataAvailable(nullptr, &available) && available == 0;
       }},
      {"CloseHandle", [&] { return !Service().CloseHandle(nullptr); }},
  };
  for (const Case& c : cases) {
    Service().SetLastErrorCode(kErrorSuccess);
    EXPECT_TRUE(c.call()) << c.name;
    EXPECT_NE(Service().LastError(), kErrorSuccess) << c.name;
  }
}

#if defined(_WIN32)

using testing_support::LoopbackListener;

constexpr std::uint32_t kRequestFlags =
    kInternetFlagReload | kInternetFlagNoCacheWrite | kInternetFlagNoCookies | kInternetFlagNoUi;

// Plays the server for one request: reads its head and `bodyBytes` more,
// then answers with `response` and closes.
class OneShotServer {
 public:
  OneShotServer(std::string response, std::size_t bodyBytes)
      : thread_([this, response, bodyBytes] {
          if (!listener_.Accept()) return;
          for (;;) {
            const std::size_t head_end = request_.find("\r\n\r\n");
            if (head_end != std::string::npos && request_.size() >= head_end + 4 + bodyBytes) break;
            const std::string more = listener_.Receive(1);
            if (more.empty()) return;
            request_ += more;
          }
          listener_.Send(response);
          listener_.CloseClient();
        }) {}
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return listener_.port(); }
  // The request as it came, once the server is done.
  std::string Request() {
    thread_.join();
    return request_;
  }

 private:
  LoopbackListener listener_;
  std::string request_;
  std::thread thread_;
};

// Every call the transfer makes, in its order, against a real exchange.
TEST(InternetContractTest, ExchangeWithALoopbackServer) {
  const std::string long_value(300, 'v');
  OneShotServer server(
      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-Corvel: first\r\nX-Corvel: second\r\n"
      "X-Long: " + long_value + "\r\nConnection: close\r\n\r\nhello world",
      3);
  InternetHandle root =
      Service().OpenRoot(CORVEL_W("corvel-contract"), kInternetOpenTypeDirect, nullptr, nullptr, 0);
  ASSERT_NE(root, nullptr) << Service().LastError();
  InternetHandle connection = Service().Connect(root, CORVEL_W("127.0.0.1"), server.port(),
                                                nullptr, nullptr, kInternetServiceHttp, 0, 0);
  ASSERT_NE(connection, nullptr) << Service().LastError();
  const WChar* const accept[] = {CORVEL_W("*/*"), nullptr};
  InternetHandle request = Service().OpenRequest(connection, CORVEL_W("POST"),
                                                 CORVEL_W("/api.php?qt=1"), nullptr, nullptr,
                                                 accept, kRequestFlags, 0);
  ASSERT_NE(request, nullptr) << Service().LastError();
  EXPECT_TRUE(Service().AddRequestHeadersWide(request, CORVEL_W("X-Wide: w\r\n"),
                                              kTextToTerminator,
                                              kHttpAddReqFlagAdd | kHttpAddReqFlagReplace));
  EXPECT_TRUE(Service().AddRequestHeadersNarrow(request, "X-Narrow: n\r\n", 13,
                                                kHttpAddReqFlagAdd | kHttpAddReqFlagReplace));
  ASSERT_TRUE(Service().SendRequest(request, nullptr, 0, "abc", 3)) << Service().LastError();

  // Status and length as wide text: the length is in bytes, without the
  // terminator; too small a buffer says how much is needed.
  WChar number[32] = {};
  std::uint32_t length = sizeof(number);
  ASSERT_TRUE(Service().QueryInfoWide(request, kHttpQueryStatusCode, number, &length, nullptr));
  EXPECT_EQ(WString(number), CORVEL_W("200"));
  EXPECT_EQ(length, 3 * sizeof(WChar));
  length = sizeof(number);
  ASSERT_TRUE(Service().QueryInfoWide(request, kHttpQueryContentLength, number, &length, nullptr));
  EXPECT_EQ(WString(number), CORVEL_W("11"));
  length = sizeof(WChar);
  EXPECT_FALSE(Service().QueryInfoWide(request, kHttpQueryStatusCode, number, &length, nullptr));
  EXPECT_EQ(Service().LastError(), kErrorInsufficientBuffer);
  EXPECT_GE(length, 3 * sizeof(WChar));

  // A header that comes twice, by occurrence: the index moves on, and after
  // the last one the header is not found.
  std::uint32_t index = 0;
  for (const char* expected : {"first", "second"}) {
    char header[64] = "X-Corvel";
    length = sizeof(header);
    ASSERT_TRUE(Service().QueryInfoNarrow(request, kHttpQueryCustom, header, &length, &index))
        << expected << ": " << Service().LastError();
    EXPECT_EQ(std::string(header, length), expected);
  }
  EXPECT_EQ(index, 2u);
  char header[64] = "X-Corvel";
  length = sizeof(header);
  EXPECT_FALSE(Service().QueryInfoNarrow(request, kHttpQueryCustom, header, &length, &index));
  EXPECT_EQ(Service().LastError(), kErrorHttpHeaderNotFound);
  std::strcpy(header, "X-Long");
  length = sizeof(header);
  index = 0;
  EXPECT_FALSE(Service().QueryInfoNarrow(request, kHttpQueryCustom, header, &length, &index));
  EXPECT_EQ(Service().LastError(), kErrorInsufficientBuffer);
  EXPECT_GE(length, long_value.size());

  // The body, each read asking for what is there, until none is.
  std::string body;
  for (;;) {
    char chunk[4];
    std::uint32_t available = 0;
    ASSERT_TRUE(Service().QueryDataAvailable(request, &available));
    if (available == 0) break;
    std::uint32_t read = 0;
    ASSERT_TRUE(Service().ReadData(request, chunk, std::min<std::uint32_t>(available, sizeof(chunk)), &read));
    ASSERT_GT(read, 0u);
    body.append(chunk, read);
  }
  EXPECT_EQ(body, "hello world");
  std::uint32_t read = 99;
  char after[4];
  EXPECT_TRUE(Service().ReadData(request, after, sizeof(after), &read));
  EXPECT_EQ(read, 0u) << "a read after the end gives nothing";

  EXPECT_TRUE(Service().CloseHandle(request));
  EXPECT_TRUE(Service().CloseHandle(connection));
  EXPECT_TRUE(Service().CloseHandle(root));

  const std::string sent = server.Request();
  EXPECT_EQ(sent.rfind("POST /api.php?qt=1 HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("\r\nX-Wide: w\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nX-Narrow: n\r\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.substr(sent.size() - 7), "\r\n\r\nabc") << sent;
}

TEST(InternetContractTest, NobodyListeningFailsTheSendWithCannotConnect) {
  const std::uint16_t port = testing_support::UnusedLoopbackPort();
  ASSERT_NE(port, 0);
  InternetHandle root =
      Service().OpenRoot(CORVEL_W("corvel-contract"), kInternetOpenTypeDirect, nullptr, nullptr, 0);
  ASSERT_NE(root, nullptr);
  InternetHandle connection = Service().Connect(root, CORVEL_W("127.0.0.1"), port, nullptr,
                                                nullptr, kInternetServiceHttp, 0, 0);
  ASSERT_NE(connection, nullptr) << "connecting needs no server yet";
  InternetHandle request = Service().OpenRequest(connection, CORVEL_W("GET"), CORVEL_W("/"),
                                                 nullptr, nullptr, nullptr, kRequestFlags, 0);
  ASSERT_NE(request, nullptr);
  EXPECT_FALSE(Service().SendRequest(request, nullptr, 0, nullptr, 0));
  EXPECT_EQ(Service().LastError(), kErrorInternetCannotConnect);
  EXPECT_TRUE(Service().CloseHandle(request));
  EXPECT_TRUE(Service().CloseHandle(connection));
  EXPECT_TRUE(Service().CloseHandle(root));
}

TEST(InternetContractTest, DesktopWindowIsThere) { EXPECT_NE(Service().DesktopWindow(), nullptr); }

#endif

TEST(PortableInternetTest, NothingOpensAndNoDialogShows) {
  EXPECT_EQ(Service().OpenRoot(CORVEL_W("agent"), kInternetOpenTypePreconfig, nullptr, nullptr, 0),
            nullptr);
  EXPECT_EQ(Service().LastError(), kErrorCallNotImplemented);
  EXPECT_EQ(Service().ErrorDialog(nullptr, nullptr, kErrorInternetIncorrectPassword, 0, nullptr),
            kErrorCallNotImplemented);
  EXPECT_EQ(Service().DesktopWindow(), nullptr);
}

}  // namespace
}  // namespace corvel::platform
