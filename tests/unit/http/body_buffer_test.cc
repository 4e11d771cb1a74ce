#include "http/body_buffer.h"

#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "http/body_bytes.h"
namespace corvel {
namespace {

using testing_bytes::Bytes;
using testing_bytes::Held;

TEST(BodyBufferTest, GrowsByHalfAgainInWholeStepsSoALargeBodyIsCopiedRarely) {
  for (const auto contents : {BodyBuffer::Contents::kPlain, BodyBuffer::Contents::kSecret}) {
    BodyBuffer buffer(contents);
    const std::string chunk = Bytes(8192);
    std::vector<std::size_t> capacities;
    for (int i = 0; i < 128; ++i) {
      ASSERT_TRUE(buffer.Append(chunk.data(), chunk.size()));
      if (capacities.empty() || capacities.back() != buffer.capacity()) {
        capacities.push_back(buffer.capacity());
      }
    }
    // Growing to the exact size instead would take 128 blocks for 1 MiB.
    EXPECT_EQ(capacities, (std::vector<std::size_t>{8192, 16384, 24576, 40960, 65536, 98304,
                                                     147456, 221184, 335872, 507904, 761856,
                                                     1146880}));
    EXPECT_EQ(buffer.size(), 128u * 8192u);
    std::string expected;
    for (int i = 0; i < 128; ++i) expected += chunk;
    EXPECT_TRUE(Held(buffer) == expected) << "the bytes survive every growth";
  }
}

TEST(BodyBufferTest, ReserveMakesRoomForExactlyWhatIsAnnounced) {
  BodyBuffer buffer;
  ASSERT_TRUE(buffer.Reserve(5000));
  EXPECT_EQ(buffer.capacity(), 5000u);
  ASSERT_TRUE(buffer.Reserve(100));
  EXPECT_EQ(buffer.capacity(), 5000u) << "a smaller reserve changes nothing";
  const std::string body = Bytes(5001);
  ASSERT_TRUE(buffer.Append(body.data(), 5000));
  EXPECT_EQ(buffer.capacity(), 5000u);
  ASSERT_TRUE(buffer.Append(body.data() + 5000, 1));
  EXPECT_EQ(buffer.capacity(), 8192u) << "past the announcement it grows in whole steps";
  EXPECT_EQ(Held(buffer), body);
}

TEST(BodyBufferTest, MoveTakesTheStorageAndLeavesTheSourceEmpty) {
  const std::string secret = Bytes(100);
  BodyBuffer source(BodyBuffer::Contents::kSecret);
  ASSERT_TRUE(source.Append(secret.data(), secret.size()));

  BodyBuffer moved(std::move(source));
  EXPECT_EQ(Held(moved), secret);
  EXPECT_TRUE(moved.secret());
  EXPECT_EQ(source.data(), nullptr);
  EXPECT_EQ(source.size(), 0u);
  EXPECT_EQ(source.capacity(), 0u);

  BodyBuffer target;
  ASSERT_TRUE(target.Append("old", 3));
  target = std::move(moved);
  EXPECT_EQ(Held(target), secret);
  EXPECT_TRUE(target.secret()) << "the storage stays secret wherever it goes";
  EXPECT_EQ(moved.data(), nullptr);
  EXPECT_EQ(moved.capacity(), 0u);
  ASSERT_TRUE(target.Append("!", 1));
  EXPECT_EQ(Held(target), secret + "!");
}

// A reader writes into the room past the end; only what it commits counts,
// and room asked for inside the block moves nothing.
TEST(BodyBufferTest, RoomPastTheEndTakesInWhatIsCommitted) {
  for (const auto contents : {BodyBuffer::Contents::kPlain, BodyBuffer::Contents::kSecret}) {
    BodyBuffer buffer(contents);
    ASSERT_TRUE(buffer.Reserve(100));
    char* room = buffer.Room(100);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room, buffer.data()) << "room inside the reserved block";
    std::memcpy(room, "abcdef", 6);
    buffer.Commit(4);
    EXPECT_EQ(Held(buffer), "abcd");
    room = buffer.Room(96);
    EXPECT_EQ(room, buffer.data() + 4) << "still inside the block";
    EXPECT_EQ(buffer.capacity(), 100u);
    room = buffer.Room(97);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(buffer.capacity(), BodyBuffer::kGrowthStep) << "grown as Append grows";
    EXPECT_EQ(Held(buffer), "abcd") << "kept across the growth";
    buffer.Commit(0);
    EXPECT_EQ(buffer.size(), 4u);
  }
}

}  // namespace
}  // namespace corvel
