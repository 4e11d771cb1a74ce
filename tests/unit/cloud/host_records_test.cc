#include <cstring>
#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

#include "cloud/request_context.h"
#include "corvel/corvel.h"
#include "exports/guarded.h"
#include "cloud/host_records.h"

namespace corvel {
namespace {

bool AllZero(const void* p, std::size_t n) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

TEST(AllocNetSessionData, FreshRecordHasOnlyTheDocumentedFieldsSet) {
  for (int32_t length : {0, 1, 4632, 1 << 20}) {
    NetSessionData* record = AllocNetSessionData(length);
    ASSERT_NE(record, nullptr) << "length " << length;
    EXPECT_EQ(record->size, sizeof(NetSessionData)) << "length " << length;
    EXPECT_EQ(record->fullData, 1) << "length " << length;
    EXPECT_EQ(record->force, 0) << "length " << length;
    EXPECT_EQ(record->supply, 0) << "length " << length;
    EXPECT_EQ(record->padding, 0) << "length " << length;
    EXPECT_EQ(record->dataLength, length);
    EXPECT_NE(record->data, nullptr) << "even a length of 0 gets a buffer";
    EXPECT_TRUE(AllZero(record->version, sizeof record->version));
    EXPECT_TRUE(AllZero(record->extData, sizeof record->extData));
    if (length > 0) std::memset(record->data, 0x5A, static_cast<std::size_t>(length));
    EXPECT_EQ(FreeNetSessionData(record, 1), CORVEL_RELEASED);
  }
}

TEST(AllocNetSessionData, NegativeLengthGivesNull) {
  for (int32_t length : {-1, -4632, INT32_MIN}) {
    EXPECT_EQ(AllocNetSessionData(length), nullptr) << "length " << length;
  }
}

TEST(FreeNetSessionData, NullOrCountNotPositiveReleasesNothing) {
  NetSessionData* record = AllocNetSessionData(16);
  ASSERT_NE(record, nullptr);
  uint8_t* data = record->data;
  for (int32_t count : {0, -1, INT32_MIN}) {
    EXPECT_EQ(FreeNetSessionData(record, count), CORVEL_NOTHING_RELEASED) << "count " << count;
    EXPECT_EQ(record->data, data) << "count " << count << " must not touch the record";
  }
  EXPECT_EQ(FreeNetSessionData(nullptr, 1), CORVEL_NOTHING_RELEASED);
  EXPECT_EQ(FreeNetSessionData(record, 1), CORVEL_RELEASED);
}

TEST(FreeNetSessionData, ReleasesEveryRecordOfAnArrayAndSkipsNullBuffers) {
  NetSessionData* records = AllocateRecords<NetSessionData>(3);
  ASSERT_NE(records, nullptr);
  records[0].data = static_cast<uint8_t*>(HeapAllocate(10));
  records[2].data = static_cast<uint8_t*>(HeapAllocate(20));  // records[1] has none
  // Under AddressSanitizer a buffer left behind is reported as a leak.
  EXPECT_EQ(FreeNetSessionData(records, 3), CORVEL_RELEASED);
}

TEST(FreeNetSvReturnInfo, ReleasesOrReportsNull) {
  EXPECT_EQ(FreeNetSvReturnInfo(nullptr), CORVEL_NOTHING_RELEASED);
  NetSvReturnInfo* info = NewSvReturnInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->size, 4624u);
  EXPECT_EQ(info->reserved, 0);
  EXPECT_TRUE(AllZero(info->version, sizeof info->version));
  EXPECT_EQ(FreeNetSvReturnInfo(info), CORVEL_RELEASED);
}

TEST(FreeNetAppStatus, AnyNameReleasesAnyOfTheThreeArrayKinds) {
  using Release = int32_t (*)(void*);
  const struct {
    const char* name;
    Release release;
  } releases[] = {{"FreeNetAppStatus", FreeNetAppStatus},
                  {"FreeNetAppStatus2", FreeNetAppStatus2},
                  {"FreeNetAppStatus3", FreeNetAppStatus3}};
  for (const auto& r : releases) {
    EXPECT_EQ(r.release(nullptr), CORVEL_RELEASED) << r.name << "(null)";
    EXPECT_EQ(r.release(AllocateRecords<NetAppStatus>(2)), CORVEL_RELEASED) << r.name;
    EXPECT_EQ(r.release(AllocateRecords<NetAppStatus2>(3)), CORVEL_RELEASED) << r.name;
    EXPECT_EQ(r.release(AllocateRecords<NetAppString>(1)), CORVEL_RELEASED) << r.name;
  }
}

TEST(AllocateRecords, ZeroFilledAndNullForCountsNotPositive) {
  NetAppString* strings = AllocateRecords<NetAppString>(4);
  ASSERT_NE(strings, nullptr);
  EXPECT_TRUE(AllZero(strings, 4 * sizeof(NetAppString)));
  FreeNetAppStatus3(strings);
  EXPECT_EQ(AllocateRecords<NetAppString>(0), nullptr);
  EXPECT_EQ(AllocateRecords<NetAppString>(-2), nullptr);
}

TEST(Guarded, NoExceptionLeavesAndTheFailureCodeIsReturned) {
  EXPECT_EQ(Guarded(-1, []() -> int { throw std::bad_alloc(); }), -1);
  EXPECT_EQ(Guarded(-2, []() -> int { throw std::runtime_error("x"); }), -2);
  EXPECT_EQ(Guarded(-2, []() -> int { throw 42; }), -2);
  EXPECT_EQ(Guarded(-2, [] { return 7; }), 7);
}

class NetResponseCallbackTest : public ::testing::Test {
 protected:
  CIncrementRequest request_;
  CIncrementRequest* slot_ = &request_;
};

TEST_F(NetResponseCallbackTest, FreshRequestHoldsNothing) {
  EXPECT_TRUE(request_.sign.empty());
  EXPECT_EQ(request_.body, nullptr);
  EXPECT_EQ(request_.bodyLength, 0);
  EXPECT_EQ(request_.attempt, 1);
  EXPECT_EQ(request_.lastStampTick, 0xFFFFFFFFu);
}

TEST_F(NetResponseCallbackTest, CopiesTheBodyWithATerminatingZero) {
  const char body[] = {'a', '\0', 'b'};
  EXPECT_EQ(NetResponseCallback(200, body, 3, &slot_), 0);
  ASSERT_NE(request_.body, nullptr);
  EXPECT_EQ(request_.bodyLength, 3);
  EXPECT_EQ(std::memcmp(request_.body.get(), body, 3), 0);
  EXPECT_EQ(request_.body[3], '\0');
}

TEST_F(NetResponseCallbackTest, StoresNothingOutsideASuccessfulNonEmptyBody) {
  const char body[] = "xyz";
  struct Case {
    const char* name;
    int32_t result;
    const char* body;
    int32_t length;
    bool no_context;
    bool no_request;
    int32_t expected;
    bool lost;  // a 200 body that could not be kept
  };
  const Case cases[] = {
      {"no context", 200, body, 3, true, false, 1, false},
      {"transfer failed", -3, body, 3, false, false, -1, false},
      {"HTTP status other than 200", 404, body, 3, false, false, -1, false},
      {"no request behind the context", 200, body, 3, false, true, 1, false},
      {"empty body", 200, body, 0, false, false, 0, false},
      {"negative length", 200, body, -5, false, false, -1, true},
      {"length without bytes", 200, nullptr, 3, false, false, -1, true},
  };
  for (const auto& c : cases) {
    CIncrementRequest request;
    CIncrementRequest* slot = c.no_request ? nullptr : &request;
    void* context = c.no_context ? nullptr : static_cast<void*>(&slot);
    EXPECT_EQ(NetResponseCallback(c.result, c.body, c.length, context), c.expected) << c.name;
    EXPECT_EQ(request.body, nullptr) << c.name;
    EXPECT_EQ(request.bodyLength, 0) << c.name;
    EXPECT_EQ(request.bodyLost, c.lost) << c.name;
  }
}

TEST_F(NetResponseCallbackTest, EmptyBodyKeepsAnEarlierOne) {
  ASSERT_EQ(NetResponseCallback(200, "old", 3, &slot_), 0);
  EXPECT_EQ(NetResponseCallback(200, "", 0, &slot_), 0);
  EXPECT_STREQ(request_.body.get(), "old");
  EXPECT_EQ(request_.bodyLength, 3);
}

}  // namespace
}  // namespace corvel
