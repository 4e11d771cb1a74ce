#include "http/body_read.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "http/body_bytes.h"
#include "fakes/fake_internet.h"
#include "platform/internet.h"
#include "support/results.h"

namespace corvel {
namespace {

using fakes::Exchange;
using fakes::FakeInternet;

using testing_bytes::Bytes;
using testing_bytes::Held;

// The chain of one request on the fake, sent, and closed as it goes.
class SentRequest {
 public:
  explicit SentRequest(FakeInternet& internet) : internet_(internet) {
    root_ = internet.OpenRoot(CORVEL_W("agent"), 0, nullptr, nullptr, 0);
    connection_ = internet.Connect(root_, CORVEL_W("api.example.test"), 80, nullptr, nullptr,
                                   platform::kInternetServiceHttp, 0, 0);
    request_ = internet.OpenRequest(connection_, CORVEL_W("GET"), CORVEL_W("/api.php"),
                                    nullptr, nullptr, nullptr, 0, 0);
    internet.SetNumericOption(request_, platform::kInternetOptionReceiveTimeout, 2000);
    EXPECT_TRUE(internet.SendRequest(request_, nullptr, 0, nullptr, 0));
  }
  ~SentRequest() {
    internet_.CloseHandle(request_);
    internet_.CloseHandle(connection_);
    internet_.CloseHandle(root_);
  }
  platform::InternetHandle request() const { return request_; }

 private:
  FakeInternet& internet_;
  platform::InternetHandle root_ = nullptr;
  platform::InternetHandle connection_ = nullptr;
  platform::InternetHandle request_ = nullptr;
};

// Each read asks for what the service says is there (64 KiB at most), so
// that none waits for a buffer to fill; the end is a read of 0 bytes.
TEST(BodyReadTest, EndsAsTheAnswerTheCeilingAndTheStopCheckSay) {
  struct Case {
    const char* name;
    Exchange exchange;
    std::size_t ceiling;
    int stop_at_check;  // the stop check that answers true; 0: none does
    std::int32_t result;
    std::size_t kept;
    int checks;  // stop checks made
  };
  const Case cases[] = {
      {"whole body, one read per piece, then the end",
       Exchange().RespondWith(200, Bytes(20000)).InChunks({8192, 8192, 3616}), kNoBodyCeiling, 0,
       BodyReadResult::kEnded, 20000, 4},
      {"a long piece is read 64 KiB at a time", Exchange().RespondWith(200, Bytes(200000)),
       kNoBodyCeiling, 0, BodyReadResult::kEnded, 200000, 5},
      {"empty body", Exchange().RespondWith(200), kNoBodyCeiling, 0, BodyReadResult::kEnded, 0, 1},
      {"read fails midway: what came stays",
       Exchange().RespondWith(200, Bytes(20000)).FailingReadAfter(9000), kNoBodyCeiling, 0,
       BodyReadResult::kReadFailed, 9000, 1},
      {"body of exactly the ceiling is kept", Exchange().RespondWith(200, Bytes(16384)), 16384, 0,
       BodyReadResult::kEnded, 16384, 2},
      {"the read past the ceiling is not kept nor checked",
       Exchange().RespondWith(200, Bytes(16385)).InChunks({8192, 8193}), 16384, 0,
       BodyReadResult::kOverCeiling, 8192, 1},
      {"one byte past the ceiling after the last piece",
       Exchange().RespondWith(200, Bytes(16385)).InChunks({16384}), 16384, 0,
       BodyReadResult::kOverCeiling, 16384, 1},
      {"stop after the first read",
       Exchange().RespondWith(200, Bytes(20000)).InChunks({8192, 11808}), kNoBodyCeiling, 1,
       BodyReadResult::kStopped, 8192, 1},
      {"stop is asked after the read of 0 too", Exchange().RespondWith(200, Bytes(100)),
       kNoBodyCeiling, 2, BodyReadResult::kStopped, 100, 2},
  };
  for (const Case& c : cases) {
    FakeInternet internet;
    Exchange script = c.exchange;
    script.name = c.name;
    internet.Expect(script);
    const SentRequest sent(internet);
    BodyBuffer body;
    int checks = 0;
    const std::int32_t result = ReadBody(internet, sent.request(), body, c.ceiling,
                                         [&] { return ++checks == c.stop_at_check; });
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(body.size(), c.kept) << c.name;
    EXPECT_EQ(Held(body), script.response_body.substr(0, c.kept)) << c.name;
    EXPECT_EQ(checks, c.checks) << c.name;
  }
}

// A body read into a block of its announced size stays in that block: the
// read that finds the end does not grow it.
TEST(BodyReadTest, AnnouncedBodyIsReadIntoItsOneBlock) {
  FakeInternet internet;
  internet.Expect(Exchange().RespondWith(200, Bytes(9000)).InChunks({1, 8191, 808}));
  const SentRequest sent(internet);
  BodyBuffer body(BodyBuffer::Contents::kSecret);
  ASSERT_TRUE(body.Reserve(9000));
  const char* block = body.data();
  EXPECT_EQ(ReadBody(internet, sent.request(), body, kNoBodyCeiling, {}), BodyReadResult::kEnded);
  EXPECT_EQ(Held(body), Bytes(9000));
  EXPECT_EQ(body.data(), block);
  EXPECT_EQ(body.capacity(), 9000u);
}

// A stalled body: the service's receive time-out ends the wait for more.
TEST(BodyReadTest, StalledBodyEndsWithTheReceiveTimeOut) {
  FakeInternet internet;
  Exchange stalled = Exchange().RespondWith(200, Bytes(100));
  stalled.block_read_after = 10;
  internet.Expect(stalled);
  const SentRequest sent(internet);
  BodyBuffer body;
  EXPECT_EQ(ReadBody(internet, sent.request(), body, kNoBodyCeiling, {}),
            BodyReadResult::kReadFailed);
  EXPECT_EQ(internet.LastError(), platform::kErrorInternetTimeout);
  EXPECT_EQ(Held(body), Bytes(10)) << "what came before stays";
}

}  // namespace
}  // namespace corvel
