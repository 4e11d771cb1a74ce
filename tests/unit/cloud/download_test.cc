// The download end to end through the exports, the call frame and the
// transfer, over a scripted WinINet.
#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/counting_heap.h"
#include "cloud/data_api_call.h"
#include "cloud/request_protocol.h"
#include "config/settings.h"
#include "corvel/corvel.h"
#include "fakes/data_api_exchanges.h"
#include "fakes/fake_internet.h"
#include "fakes/fake_system.h"
#include "http/http_transfer.h"
#include "support/md5.h"

namespace corvel {
namespace {

using fakes::ApiExchange;
using fakes::Digest;
using fakes::Exchange;
using fakes::Query;
using fakes::StampExchange;
using fakes::Utf8;

void AppendU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string Record(const std::string& header, const std::string& data = "") {
  std::string out;
  AppendU32(out, 0);
  AppendU32(out, static_cast<std::uint32_t>(8 + header.size() + 4 + data.size()));
  return out + header + "\r\n\r\n" + data;
}

// {"stamp":"<zero byte>A"}: a stamp the reader accepts that converts to nothing.
std::string ZeroByteStamp() {
  static const char kBody[] = "{\"stamp\":\"\0A\"}";
  return std::string(kBody, sizeof kBody - 1);
}

// The query string of a recorded request's path.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TheServerStamp().ClearForTesting();
    ResetRequestNumbersForTesting();
  }
  void TearDown() override {
    internet_.VerifyAllUsedAndClosed();
    TheServerStamp().ClearForTesting();
    if (records_ != nullptr) FreeNetSessionData(records_, count_);
    if (info_ != nullptr) FreeNetSvReturnInfo(info_);
  }

  std::int32_t Download(int https = 0, const WChar* token = CORVEL_W("user1"),
                        const WChar* current = CORVEL_W("3"), const WChar* target = nullptr) {
    return IncrementDataGetW(CORVEL_W("app.one"), token, https, current, target, &records_, &count_,
                             &info_);
  }

  fakes::FakeSystem system_;
  fakes::ScopedService<platform::System> installed_system_{system_};
  fakes::FakeInternet internet_;
  fakes::ScopedService<platform::Internet> installed_{internet_};
  NetSessionData* records_ = nullptr;
  std::int32_t count_ = -1;
  NetSvReturnInfo* info_ = nullptr;
};

TEST_F(DownloadTest, FetchesTheStampThenTheUnitsWithTheQueryInOrder) {
  const std::string body = Record("type:1\r\nversion:5", "abc") + Record("type:2\r\nversion:6");
  internet_.Expect(StampExchange("S1"));
  internet_.Expect(ApiExchange("data", false, "1", body, "S1"));

  ASSERT_EQ(Download(0, CORVEL_W("u.ser"), CORVEL_W("3"), nullptr), 1);
  ASSERT_EQ(count_, 2);
  EXPECT_EQ(records_[0].dataLength, 3);
  EXPECT_EQ(records_[1].fullData, 0);
  ASSERT_NE(info_, nullptr);
  EXPECT_EQ(info_->size, 4624u);
  EXPECT_EQ(WString(info_->version), CORVEL_W("6"));

  const auto requests = internet_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string sign = CMd5(std::string("S1") + "u.ser" + "S").HexDigest();
  const std::string query = Query(requests[1]);
  const std::string expected_prefix = "a=increment&m=dataGet&stamp=S1&sign=" + sign +
                                      "&qt=u%2Eser&app=app.one&current_version=3"
                                      "&target_version=&vt=";
  ASSERT_EQ(query.substr(0, expected_prefix.size()), expected_prefix);
  const std::string vt = query.substr(expected_prefix.size());
  EXPECT_FALSE(vt.empty());
  EXPECT_EQ(vt.find_first_not_of("0123456789"), std::string::npos) << vt;
}

TEST_F(DownloadTest, StampGateFailureIsTheResultAndNoDataRequestIsMade) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::int32_t result;
  };
  const Case cases[] = {
      {"stamp request without 200", 500, "", -1},
      {"stamp body without a stamp", 200, "{\"stamp\":\"\"}", -2},
      {"stamp body with a blank", 200, "{ \"stamp\":\"S\"}", -2},
      {"stamp of a leading zero byte", 200, ZeroByteStamp(), -2},
      {"stamp of zero bytes only", 200, std::string("{\"stamp\":\"\0\0\"}", 14), -2},
  };
  for (const Case& c : cases) {
    Exchange stamp = StampExchange("x");
    stamp.RespondWith(c.status, c.body);
    internet_.Expect(stamp);
    EXPECT_EQ(Download(), c.result) << c.name;
    EXPECT_EQ(records_, nullptr) << c.name;
    EXPECT_EQ(count_, -1) << c.name << ": outputs untouched";
    EXPECT_EQ(TheServerStamp().Get(), WString()) << c.name;
  }
  EXPECT_EQ(internet_.requests().size(), 5u) << "only the stamp requests";
}

TEST_F(DownloadTest, FullStopAndItsEscapeSendIdenticalRequests) {
  const std::string body = Record("type:1\r\nversion:1");
  internet_.Expect(StampExchange("S1"));
  internet_.Expect(ApiExchange("plain", true, "1", body, "S1"));
  internet_.Expect(ApiExchange("escaped", true, "1", body, "S1"));
  system_.thread_id = 5;
  ResetRequestNumbersForTesting();
  ASSERT_EQ(Download(1, CORVEL_W("a.b")), 1);
  FreeNetSessionData(records_, count_);
  FreeNetSvReturnInfo(info_);
  records_ = nullptr;
  info_ = nullptr;
  ResetRequestNumbersForTesting();  // same vt for both
  ASSERT_EQ(Download(1, CORVEL_W("a%2Eb")), 1);
  const auto requests = internet_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, requests[2].path);
}

TEST_F(DownloadTest, AnswersThatFailVerificationOrFormLeaveTheOutputsAlone) {
  const std::string body = Record("type:1\r\nversion:5");
  struct Case {
    const char* name;
    Exchange exchange;
    std::int32_t result;
  };
  Exchange upper = ApiExchange("upper-case digest", false, "1", body, "S1", false);
  std::string digest = Digest("S1", body);
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.WithHeader("API-VERIFY", digest);
  const Case cases[] = {
      {"wrong digest", ApiExchange("wrong", false, "1", body, "S2"), -3},
      {"no digest", ApiExchange("none", false, "1", body, "S1", false), -3},
      {"upper-case digest", upper, -3},
      {"no result header", ApiExchange("no result", false, "", body, "S1"), -2},
      {"server error code passed on", ApiExchange("code 3", false, "3", "", "S1", false), 3},
      {"HTTP 404", ApiExchange("404", false, "1", "", "S1").RespondWith(404), -1},
  };
  TheServerStamp().Replace(CORVEL_W("S1"));
  for (const Case& c : cases) {
    internet_.Expect(c.exchange);
    EXPECT_EQ(Download(), c.result) << c.name;
    EXPECT_EQ(records_, nullptr) << c.name;
    EXPECT_EQ(count_, -1) << c.name;
    EXPECT_EQ(info_, nullptr) << c.name;
  }
}

TEST_F(DownloadTest, OtherServerCodesPassUnverified) {
  TheServerStamp().Replace(CORVEL_W("S1"));
  for (int code : {2, 100, 500}) {
    // 500 over plain HTTP would be asked again over HTTPS.
    internet_.Expect(ApiExchange("code", true, std::to_string(code), "anything", "", false));
    EXPECT_EQ(Download(1), code) << code;
    EXPECT_EQ(count_, -1) << code;
  }
}

TEST_F(DownloadTest, ResultHeaderOf260BytesOrMoreCountsAsAbsent) {
  TheServerStamp().Replace(CORVEL_W("S1"));
  const std::string body = Record("type:1\r\nversion:5");
  struct Case {
    std::size_t blanks;  // before the digit
    std::int32_t result;
  };
  const Case cases[] = {{258, 1}, {259, -2}, {400, -2}};
  for (const Case& c : cases) {
    Exchange e = ApiExchange("padded", false, "", body, "S1");
    e.WithHeader("API-RESULT", std::string(c.blanks, ' ') + "1");
    internet_.Expect(e);
    EXPECT_EQ(Download(), c.result) << c.blanks + 1 << " bytes";
    FreeNetSessionData(records_, count_);
    FreeNetSvReturnInfo(info_);
    records_ = nullptr;
    info_ = nullptr;
  }
}

TEST_F(DownloadTest, AnswerWhoseBodyCouldNotBeKeptIsNotJudged) {
  TheServerStamp().Replace(CORVEL_W("S1"));
  const std::string body = Record("type:1\r\nversion:5");
  internet_.Expect(ApiExchange("kept", false, "1", body, "S1"));
  CIncrementRequest request;
  ComputeSign(request, CORVEL_W("t"));
  const WString url = DataApiEndpoint(false) + CORVEL_W("a=increment");
  DataApiTransfer data(url, request);
  CLumHttpTransfer& transfer = data.transfer();
  transfer.AddResponseHeaderName("API-RESULT");
  transfer.AddResponseHeaderName("API-VERIFY");
  ASSERT_TRUE(transfer.Run());
  EXPECT_EQ(VerifyResponse(request, transfer, 0), CORVEL_OK);
  request.bodyLost = true;  // what the callback marks when the copy fails
  EXPECT_EQ(VerifyResponse(request, transfer, 0), CORVEL_ERR_ANSWER);
}

TEST_F(DownloadTest, UnreadableStreamGivesErrAnswerAndNoRecords) {
  TheServerStamp().Replace(CORVEL_W("S1"));
  const std::string bad = Record("type:1\r\nversion:5") + "abc";
  internet_.Expect(ApiExchange("bad stream", false, "1", bad, "S1"));
  EXPECT_EQ(Download(), -2);
  EXPECT_EQ(records_, nullptr);
  EXPECT_EQ(count_, 0);
  EXPECT_EQ(info_, nullptr);
}

TEST_F(DownloadTest, AnswerWithoutMemoryForItsRecordsGivesErrAnswerAndNoRecords) {
  const std::string body = Record("type:1\r\nversion:5", "abc") + Record("type:2\r\nversion:6", "d");
  struct Case {
    const char* name;
    std::size_t refuse_from;
  };
  const Case cases[] = {
      {"the array of records", 1},
      {"a record's data", 3},
      {"the version reached", 4},
  };
  for (const Case& c : cases) {
    TheServerStamp().Replace(CORVEL_W("S1"));
    CountingHostHeap heap;
    ScopedHostHeap installed(heap);
    heap.RefuseFrom(c.refuse_from);
    internet_.Expect(ApiExchange(c.name, false, "1", body, "S1"));
    EXPECT_EQ(Download(), -2) << c.name;
    EXPECT_EQ(records_, nullptr) << c.name;
    EXPECT_EQ(count_, 0) << c.name;
    EXPECT_EQ(info_, nullptr) << c.name;
    EXPECT_EQ(heap.refused(), 1u) << c.name;
    EXPECT_EQ(heap.live_blocks(), 0u) << c.name;
  }
}

TEST_F(DownloadTest, NullOutputsOnASuccessWriteNothing) {
  TheServerStamp().Replace(CORVEL_W("S1"));
  const std::string body = Record("type:1\r\nversion:5", "xyz");
  internet_.Expect(ApiExchange("no count", false, "1", body, "S1"));
  internet_.Expect(ApiExchange("no info", false, "1", body, "S1"));
  EXPECT_EQ(IncrementDataGetW(CORVEL_W("a"), CORVEL_W("t"), 0, nullptr, nullptr, &records_, nullptr,
                              &info_),
            -2);
  EXPECT_EQ(records_, nullptr);
  EXPECT_EQ(info_, nullptr);
  // A success without a place for the result record hands out the units and
  // leaks nothing (AddressSanitizer checks the rest).
  EXPECT_EQ(IncrementDataGetW(CORVEL_W("a"), CORVEL_W("t"), 0, nullptr, nullptr, &records_, &count_,
                              nullptr),
            1);
  EXPECT_EQ(count_, 1);
}

TEST_F(DownloadTest, EmptyStreamIsASuccessWithNoRecordsAndAnEmptyVersion) {
  TheServerStamp().Replace(CORVEL_W("S1"));
  internet_.Expect(ApiExchange("empty", false, "1", "", "S1"));
  ASSERT_EQ(Download(), 1);
  EXPECT_EQ(count_, 0);
  EXPECT_EQ(records_, nullptr);
  ASSERT_NE(info_, nullptr);
  EXPECT_EQ(info_->version[0], 0);
}

TEST_F(DownloadTest, ExpiredStampIsRenewedAndTheRetrySignedWithTheNewOne) {
  TheServerStamp().Replace(CORVEL_W("S1"));
  const std::string body = Record("type:1\r\nversion:9");
  internet_.Expect(ApiExchange("expired", false, "1002", "{\"stamp\":\"S2\"}", "S1", false));
  internet_.Expect(ApiExchange("retry", false, "1", body, "S2"));
  ASSERT_EQ(Download(0, CORVEL_W("tok")), 1);
  EXPECT_EQ(TheServerStamp().Get(), CORVEL_W("S2"));
  const auto requests = internet_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string second = Query(requests[1]);
  EXPECT_NE(second.find("stamp=S2&sign=" + CMd5(std::string("S2tokS")).HexDigest()),
            std::string::npos)
      << second;
}

TEST_F(DownloadTest, ThirdExpiryInARowGivesErrTransferAfterThreeRequests) {
  TheServerStamp().Replace(CORVEL_W("S1"));
  for (const char* stamp : {"S2", "S3", "S4"}) {
    internet_.Expect(ApiExchange(stamp, false, "1002", std::string("{\"stamp\":\"") + stamp + "\"}",
                                  "", false));
  }
  EXPECT_EQ(Download(), -1);
  EXPECT_EQ(internet_.requests().size(), 3u);
  EXPECT_EQ(TheServerStamp().Get(), CORVEL_W("S4")) << "the last stamp received";
  EXPECT_EQ(count_, -1);
}

TEST_F(DownloadTest, ExpiryWithoutAUsableStampGivesErrAnswer) {
  TheServerStamp().Replace(CORVEL_W("S1"));
  internet_.Expect(ApiExchange("empty body", false, "1002", "", "", false));
  internet_.Expect(ApiExchange("no stamp", false, "1002", "{\"x\":\"y\"}", "", false));
  internet_.Expect(ApiExchange("stamp of a leading zero byte", false, "1002",
                               ZeroByteStamp(), "", false));
  EXPECT_EQ(Download(), -2);
  EXPECT_EQ(Download(), -2);
  EXPECT_EQ(Download(), -2) << "a stamp that converts to nothing is no stamp";
  EXPECT_EQ(TheServerStamp().Get(), CORVEL_W("S1"));
}

TEST_F(DownloadTest, StampIsKeptWhileTheTickCountIsWithinFiveSecondsOfAllOnes) {
  // A fresh request has never renewed the stamp (all ones), so just after
  // start-up (or a wrap) the difference is small and the stamp stays.
  struct Case {
    std::uint32_t tick;
    bool renewed;
  };
  const Case cases[] = {{0xFFFFFFFFu, false}, {0, false}, {4999, false}, {5000, true},
                        {100000, true}};
  for (const Case& c : cases) {
    TheServerStamp().Replace(CORVEL_W("S1"));
    system_.tick = c.tick;
    internet_.Expect(ApiExchange("expired", false, "1002", "{\"stamp\":\"S2\"}", "", false));
    internet_.Expect(ApiExchange("retry", false, "3", "", "", false));
    EXPECT_EQ(Download(), 3) << "tick " << c.tick;
    EXPECT_EQ(TheServerStamp().Get(), c.renewed ? CORVEL_W("S2") : CORVEL_W("S1"))
        << "tick " << c.tick;
  }
}

TEST_F(DownloadTest, ServerErrorOverHttpIsAskedAgainOverHttps) {
  TheServerStamp().Replace(CORVEL_W("S1"));
  const std::string body = Record("type:1\r\nversion:2");
  internet_.Expect(ApiExchange("http 500", false, "500", "", "", false));
  internet_.Expect(ApiExchange("https", true, "1", body, "S1"));
  EXPECT_EQ(Download(0), 1);
  EXPECT_EQ(count_, 1);

  internet_.Expect(ApiExchange("https 500", true, "500", "", "", false));
  FreeNetSessionData(records_, count_);
  FreeNetSvReturnInfo(info_);
  records_ = nullptr;
  info_ = nullptr;
  count_ = -1;
  EXPECT_EQ(Download(1), 500) << "over HTTPS it is the result";
  EXPECT_EQ(internet_.requests().size(), 3u);
}

TEST_F(DownloadTest, ThreadsThatFindNoStampBothFetchAndTheFirstStampStays) {
  // Both threads must be inside their stamp request before either stores.
  std::atomic<int> arrived{0};
  const auto meet = [&arrived] {
    ++arrived;
    while (arrived.load() < 2) std::this_thread::yield();
  };
  Exchange a = StampExchange("A"), b = StampExchange("B");
  a.before_send = meet;
  b.before_send = meet;
  internet_.Expect(a);
  internet_.Expect(b);
  std::int32_t first = -9, second = -9;
  std::thread one([&] { first = EnsureStamp(); });
  std::thread two([&] { second = EnsureStamp(); });
  one.join();
  two.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  const WString stamp = TheServerStamp().Get();
  EXPECT_TRUE(stamp == CORVEL_W("A") || stamp == CORVEL_W("B")) << Utf8(stamp);
}

}  // namespace
}  // namespace corvel
