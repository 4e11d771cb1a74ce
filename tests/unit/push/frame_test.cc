// Cutting the byte stream into frames: the header reader, the growable
// buffer, the worker's OnData with what it posts, and the worker reading
// the stream cut at every byte.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_sockets.h"
#include "fakes/fake_window.h"
#include "push/byte_buffer.h"
#include "push/frame_record.h"
#include "push/long_net_work.h"
#include "push/push_test_support.h"
#include "push/tracked_threads.h"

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
  fakes::ScopedService<platform::MessageWindows> installed_windows_{windows_};
  testing_support::WorkerWindowSink sink_;
  platform::WindowHandle window_ = nullptr;
  CLongNetWork* worker_ = nullptr;
};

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

// The worker on its thread reading a socket script: each frame sequence
// arrives whole, cut in two at every position, and one byte a read.
class StreamCutTest : public ::testing::Test {
 protected:
  struct Sequence {
    const char* name;
    std::string stream;
    std::vector<std::int32_t> lengths;  // of its frames, in order
  };

  ~StreamCutTest() override {
    EXPECT_TRUE(threads_.WaitAllEnded());
    windows_.Pump();
  }

  // How many of the sequence's frames are posted once its first `at` bytes
  // are in: a frame needs all its bytes and six from its start.
  static std::size_t PostedWithin(const Sequence& sequence, std::size_t at) {
    std::size_t count = 0;
    std::size_t start = 0;
    for (const std::int32_t length : sequence.lengths) {
      const auto size = static_cast<std::size_t>(length);
      if (start + std::max<std::size_t>(size, kFrameHeaderBytes) > at) break;
      ++count;
      start += size;
    }
    return count;
  }

  // Frames [from, from + count) of `got` are the sequence's first `count`.
  static void ExpectFrames(const std::vector<testing_support::ReceivedFrame>& got,
                           std::size_t from, const Sequence& sequence, std::size_t count,
                           const std::string& where) {
    ASSERT_EQ(got.size(), from + count) << where;
    std::size_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const testing_support::ReceivedFrame& frame = got[from + i];
      const std::int32_t length = sequence.lengths[i];
      const auto carried = static_cast<std::size_t>(std::min(length, FrameRecord::kCarriedBytes));
      EXPECT_EQ(frame.tag, 7u) << where;
      EXPECT_EQ(frame.length, length) << where << ", frame " << i;
      EXPECT_EQ(frame.bytes.substr(0, carried), sequence.stream.substr(start, carried))
          << where << ", frame " << i;
      EXPECT_EQ(frame.bytes.substr(carried), std::string(frame.bytes.size() - carried, '\0'))
          << where << ", frame " << i;
      start += static_cast<std::size_t>(length);
    }
  }

  // Lets the worker read up to the next pause, then checks what it posted.
  bool ReadUpToPause(const testing_support::WorkerWindowSink& sink, std::size_t from,
                     const Sequence& sequence, std::size_t count, const std::string& where) {
    const bool paused = sockets_.WaitUntilPaused();
    EXPECT_TRUE(paused) << where;
    windows_.Pump();
    ExpectFrames(sink.frames(), from, sequence, count, where);
    return paused && !::testing::Test::HasFailure();
  }

  fakes::FakeSockets sockets_;
  fakes::ScopedService<platform::Sockets> installed_sockets_{sockets_};
  fakes::FakeWindows windows_;
  fakes::ScopedService<platform::MessageWindows> installed_windows_{windows_};
  testing_support::TrackedThreads threads_;
  fakes::ScopedService<platform::Threads> installed_threads_{threads_};
};

TEST_F(StreamCutTest, EveryCutGivesTheSameFrames) {
  namespace steps = fakes::steps;
  // Each ends on a frame of six bytes or more, so that nothing is left over
  // for the next round.
  const std::string a = Frame(1, 3);  // 9 bytes
  const std::string b = Frame(2, 0);  // 6 bytes
  const Sequence sequences[] = {
      {"one frame", a, {9}},
      {"two frames", a + b, {9, 6}},
      {"L=3 waits for a sixth byte", RawFrame(3, "xyz") + b, {5, 6}},
      {"L=0 between others", b + RawFrame(0, "") + Frame(3, 1), {6, 2, 7}},
      {"L=255 and one behind", Frame(0xABCDu, 251) + b, {257, 6}},
      {"three frames of three lengths",
       Frame(15, 3) + Frame(0xFFFFFFF0u, 0) + Frame(0x01020304u, 9),
       {9, 6, 15}},
  };
  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    const std::string& stream = sequence.stream;
    const std::size_t frames = sequence.lengths.size();
    // Whole, then cut in two at every inner position (a pause after each
    // read), then a byte a read.
    sockets_.Add(testing_support::WorkerConnects("127.0.0.1", 4000));
    sockets_.Add({steps::Read(stream), steps::Pause()});
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
      sockets_.Add({steps::Read(stream.substr(0, cut)), steps::Pause(),
                    steps::Read(stream.substr(cut)), steps::Pause()});
    }
    for (const char byte : stream) sockets_.Add({steps::Read(std::string(1, byte))});
    sockets_.Add({steps::Pause()});

    testing_support::WorkerWindowSink sink;
    auto* worker = new CLongNetWork(windows_.CreateMessageWindow(&sink), 7);
    ASSERT_EQ(worker->Start("127.0.0.1", 4000), 0);
    std::size_t seen = 0;
    bool ok = ReadUpToPause(sink, seen, sequence, frames, "whole");
    sockets_.Resume();
    seen += frames;
    for (std::size_t cut = 1; ok && cut < stream.size(); ++cut) {
      const std::string where = "cut at " + std::to_string(cut);
      ok = ReadUpToPause(sink, seen, sequence, PostedWithin(sequence, cut), where + ", head");
      sockets_.Resume();
      ok = ok && ReadUpToPause(sink, seen, sequence, frames, where + ", tail");
      sockets_.Resume();
      seen += frames;
    }
    if (ok) {
      ReadUpToPause(sink, seen, sequence, frames, "a byte a read");
      sockets_.Resume();
    }
    worker->Stop();
    ASSERT_TRUE(threads_.WaitAllEnded());
    windows_.Pump();
    if (!ok) break;
  }
}

}  // namespace
}  // namespace corvel
