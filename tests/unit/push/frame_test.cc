// Cutting the byte stream into frames: the header reader, the growable
// buffer, and the worker's OnData with what it posts.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_window.h"
#include "push/byte_buffer.h"
#include "push/frame_record.h"
#include "push/long_net_work.h"
#include "push/push_test_support.h"

namespace corvel {
namespace {

using testing_support::Frame;
using testing_support::RawFrame;

const unsigned char* Bytes(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

TEST(ReadFrameHeaderTest, NeedsSixBytesAndTheWholeFrame) {
  struct Case {
    const char* name;
    std::string bytes;
    std::int32_t available;  // -1: all of bytes
    std::int32_t length;
    std::uint32_t id;  // checked when length > 0
  };
  const std::string l3 = RawFrame(3, std::string("\x11\x22\x33", 3)) + "\x44";
  const Case cases[] = {
      {"shortest frame with an identifier", Frame(0x01020304, 0), -1, 6, 0x01020304},
      {"identifier is little-endian", RawFrame(4, "\xAA\xBB\xCC\xDD"), -1, 6, 0xDDCCBBAAu},
      {"five bytes are never enough", Frame(7, 0).substr(0, 5), -1, -1, 0},
      {"L=3 with a sixth byte at hand", l3, -1, 5, 0x44332211u},
      {"L=3 with only its own five bytes", l3.substr(0, 5), -1, -1, 0},
      {"L=0 is a two-byte frame", RawFrame(0, std::string("\x05\x06\x07\x08", 4)), -1, 2,
       0x08070605u},
      {"incomplete frame", Frame(9, 10), 13, -1, 0},
      {"complete frame with more behind", Frame(9, 10) + Frame(10, 0), -1, 16, 9},
      {"L=255 whole", Frame(0xFEEDu, 251), -1, 257, 0xFEEDu},
      {"L=255 one byte short", Frame(0xFEEDu, 251), 256, -1, 0},
  };
  for (const Case& c : cases) {
    const std::int32_t available =
        c.available < 0 ? static_cast<std::int32_t>(c.bytes.size()) : c.available;
    std::uint32_t id = 0xFFFFFFFFu;
    EXPECT_EQ(ReadFrameHeader(Bytes(c.bytes), available, &id), c.length) << c.name;
    if (c.length > 0) {
      EXPECT_EQ(id, c.id) << c.name;
      EXPECT_EQ(ReadFrameHeader(Bytes(c.bytes), available, nullptr), c.length) << c.name;
    }
  }
  EXPECT_EQ(ReadFrameHeader(nullptr, 100, nullptr), -1);
}

TEST(ByteBufferTest, GrowsPastCapacityPlusAppendedToTheNextKibibyte) {
  struct Step {
    std::uint32_t append;  // bytes to append, or
    std::uint32_t consume;
    std::uint32_t used;
    std::uint32_t capacity;
  };
  struct Case {
    const char* name;
    std::uint32_t initial;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"fits while strictly below capacity", 2048, {{2047, 0, 2047, 2048}}},
      {"reaching capacity grows", 2048, {{2047, 0, 2047, 2048}, {1, 0, 2048, 3072}}},
      {"growth counts capacity, not used bytes", 1024, {{1024, 0, 1024, 3072}}},
      {"an exact multiple still goes one step up", 2048, {{2048, 0, 2048, 5120}}},
      {"from nothing", 0, {{5, 0, 5, 1024}}},
      {"consume keeps the capacity", 2048,
       {{1500, 0, 1500, 2048}, {0, 1000, 500, 2048}, {0, 600, 0, 2048}}},
      {"consumed room is reused", 2048, {{2000, 0, 2000, 2048}, {0, 2000, 0, 2048},
                                         {2047, 0, 2047, 2048}}},
  };
  for (const Case& c : cases) {
    ByteBuffer buffer;
    buffer.Init(c.initial);
    EXPECT_EQ(buffer.capacity(), c.initial) << c.name;
    EXPECT_EQ(buffer.used(), 0u) << c.name;
    std::string model;
    char next = 'a';
    for (const Step& step : c.steps) {
      if (step.append != 0) {
        std::string bytes;
        for (std::uint32_t i = 0; i < step.append; ++i) {
          bytes.push_back(next);
          next = next == 'z' ? 'a' : static_cast<char>(next + 1);
        }
        EXPECT_EQ(buffer.Append(bytes.data(), step.append), 0) << c.name;
        model += bytes;
      } else {
        buffer.Consume(step.consume);
        model.erase(0, step.consume);
      }
      EXPECT_EQ(buffer.used(), step.used) << c.name;
      EXPECT_EQ(buffer.capacity(), step.capacity) << c.name;
      ASSERT_EQ(model.size(), buffer.used()) << c.name;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.used()), model)
          << c.name;
    }
  }
}

TEST(ByteBufferTest, ConsumeMovesTheRestToTheFrontInOrder) {
  ByteBuffer buffer;
  buffer.Init(16);
  ASSERT_EQ(buffer.Append("abcdefgh", 8), 0);
  buffer.Consume(3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.used()), "defgh");
  buffer.Consume(5);  // all of it
  EXPECT_EQ(buffer.used(), 0u);
  ASSERT_EQ(buffer.Append("xy", 2), 0);
  buffer.Consume(100);  // more than held
  EXPECT_EQ(buffer.used(), 0u);
  EXPECT_EQ(buffer.capacity(), 16u);
}

TEST(ByteBufferTest, ZeroBytesChangeNothing) {
  ByteBuffer buffer;
  buffer.Init(4);
  EXPECT_EQ(buffer.Append(nullptr, 0), 0);
  EXPECT_EQ(buffer.used(), 0u);
  EXPECT_EQ(buffer.capacity(), 4u);
}

// OnData on a worker that never connects, posting to a window the test pumps.
class OnDataTest : public ::testing::Test {
 protected:
  OnDataTest() {
    window_ = windows_.CreateMessageWindow(&sink_);
    worker_ = new CLongNetWork(window_, 7);
  }
  ~OnDataTest() override { worker_->Stop(); }  // no thread: Stop deletes it

  void Read(const std::string& bytes) {
    worker_->OnData(Bytes(bytes), static_cast<std::int32_t>(bytes.size()));
    windows_.Pump();
  }

  fakes::FakeWindows windows_;
  testing_support::WorkerWindowSink sink_;
  platform::WindowHandle window_ = nullptr;
  CLongNetWork* worker_ = nullptr;
};

TEST_F(OnDataTest, FramesArePostedOnceWholeInStreamOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::size_t> frames_after_each;
    std::vector<std::int32_t> lengths;  // of all frames, in order
  };
  const std::string a = Frame(1, 3);    // 9 bytes
  const std::string b = Frame(2, 0);    // 6 bytes
  const std::string l3 = RawFrame(3, "xyz");  // a 5-byte frame
  const std::string big = Frame(0xABCDu, 251);  // 257 bytes
  const Case cases[] = {
      {"two frames in one read", {a + b}, {2}, {9, 6}},
      {"a frame split over two reads", {a.substr(0, 4), a.substr(4)}, {0, 1}, {9}},
      {"split inside the header", {a.substr(0, 1), a.substr(1, 4), a.substr(5)}, {0, 0, 1}, {9}},
      {"one and a half, then the rest", {a + b.substr(0, 3), b.substr(3)}, {1, 2}, {9, 6}},
      {"five bytes of L=3 wait for a sixth", {l3, b}, {0, 2}, {5, 6}},
      {"L=255 once all 257 bytes are in",
       {big.substr(0, 100), big.substr(100, 156), big.substr(256)}, {0, 0, 1}, {257}},
  };
  for (const Case& c : cases) {
    fakes::FakeWindows windows;
    testing_support::WorkerWindowSink sink;
    CLongNetWork* worker = new CLongNetWork(windows.CreateMessageWindow(&sink), 7);
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      worker->OnData(Bytes(c.reads[i]), static_cast<std::int32_t>(c.reads[i].size()));
      windows.Pump();
      EXPECT_EQ(sink.frames().size(), c.frames_after_each[i]) << c.name << ", read " << i;
    }
    const auto frames = sink.frames();
    ASSERT_EQ(frames.size(), c.lengths.size()) << c.name;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].length, c.lengths[i]) << c.name << ", frame " << i;
      EXPECT_EQ(frames[i].tag, 7u) << c.name;
    }
    worker->Stop();
  }
}

TEST_F(OnDataTest, LongFrameCarriesItsFirst128BytesAndItsTrueLength) {
  const std::string big = Frame(0x11223344u, 251);
  const std::string after = Frame(5, 0);
  Read(big + after);
  const auto frames = sink_.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].length, 257);
  EXPECT_EQ(frames[0].bytes, big.substr(0, 128));
  // The next frame was cut where the long one really ended.
  EXPECT_EQ(frames[1].length, 6);
  EXPECT_EQ(frames[1].bytes.substr(0, 6), after);
  EXPECT_EQ(frames[1].bytes.substr(6), std::string(122, '\0'));
}

TEST_F(OnDataTest, ShortFrameIsZeroFilledBehindItsBytes) {
  Read(Frame(0x0A0B0C0Du, 2) + "\x01");
  const auto frames = sink_.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].length, 8);
  EXPECT_EQ(frames[0].bytes.substr(0, 8), Frame(0x0A0B0C0Du, 2));
  EXPECT_EQ(frames[0].bytes.substr(8), std::string(120, '\0'));
}

TEST_F(OnDataTest, NothingIsPostedWithoutAWindow) {
  CLongNetWork* windowless = new CLongNetWork(nullptr, 1);
  const std::string a = Frame(1, 0);
  windowless->OnData(Bytes(a), static_cast<std::int32_t>(a.size()));
  windowless->Stop();
  EXPECT_TRUE(windows_.posts().empty());
}

TEST_F(OnDataTest, ExtractFrameRefusesWhatIsNotAWholeFrame) {
  const std::string a = Frame(1, 4);
  EXPECT_EQ(worker_->ExtractFrame(Bytes(a), 0), -1);
  EXPECT_EQ(worker_->ExtractFrame(Bytes(a), 9), -1);
  EXPECT_EQ(worker_->ExtractFrame(Bytes(a), 10), 10);
  windows_.Pump();
  EXPECT_EQ(sink_.frames().size(), 1u);
}

}  // namespace
}  // namespace corvel
