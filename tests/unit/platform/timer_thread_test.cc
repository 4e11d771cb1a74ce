#include "platform/timer_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace corvel::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Threads the timers ask for, each counted while it runs.
struct Runs {
  static inline std::atomic<int> started{0};
  static inline std::atomic<int> running{0};
  static inline std::atomic<bool> refuse{false};

  // At most 10 s: the watching thread goes once no timer runs.
  static void WaitUntilNoneRuns() {
    const auto until = std::chrono::steady_clock::now() + seconds(10);
    while (running > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  static bool Run(std::uint32_t (*work)(void*), void* context) {
    if (refuse) return false;
    ++started;
    ++running;
    std::thread([work, context] {
      work(context);
      --running;
    }).detach();
    return true;
  }
};

// Expiries in the order they came.
struct Log {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> fired;

  struct Entry {
    Log* log;
    int id;
  };
  static void Expire(void* context) {
    auto& entry = *static_cast<Entry*>(context);
    std::lock_guard<std::mutex> lock(entry.log->mutex);
    entry.log->fired.push_back(entry.id);
    entry.log->changed.notify_all();
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, seconds(10), [&] { return fired.size() >= count; });
  }
};

class TimerThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Runs::refuse = false;
    Runs::started = 0;
  }
  // The watching thread goes once no timer runs; the test waits for it,
  // so that no thread outlives the timers it reads.
  void TearDown() override {
    Runs::WaitUntilNoneRuns();
    ASSERT_EQ(Runs::running, 0) << "the watching thread stays while no timer runs";
  }

  TimerThread timers{&Runs::Run, milliseconds(20)};
};

TEST_F(TimerThreadTest, TimersFireInTheOrderTheyAreDueWhateverOrderTheyStarted) {
  Log log;
  Log::Entry late{&log, 1}, early{&log, 2}, never{&log, 3};
  const InternetTimerHandle far = timers.Start(60000, &Log::Expire, &never);
  const InternetTimerHandle second = timers.Start(200, &Log::Expire, &late);
  const InternetTimerHandle first = timers.Start(20, &Log::Expire, &early);
  ASSERT_NE(far, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(log.WaitFor(2));
  timers.Cancel(first);
  timers.Cancel(second);
  timers.Cancel(far);
  EXPECT_EQ(log.fired, (std::vector<int>{2, 1}));
  // One watching thread for all three, and one thread per expiry.
  EXPECT_EQ(Runs::started, 3);
}

TEST_F(TimerThreadTest, TimerDueBeforeTheWatchWouldLookWakesIt) {
  // The watch sleeps towards its linger's end; a nearer timer must not
  // wait for that.
  TimerThread sleepy(&Runs::Run, milliseconds(1000));
  Log log;
  Log::Entry far_entry{&log, 1}, near_entry{&log, 2};
  const InternetTimerHandle far = sleepy.Start(60000, &Log::Expire, &far_entry);
  ASSERT_NE(far, nullptr);
  std::this_thread::sleep_for(milliseconds(50));  // the watch is asleep by now
  const auto start = std::chrono::steady_clock::now();
  const InternetTimerHandle near = sleepy.Start(10, &Log::Expire, &near_entry);
  ASSERT_NE(near, nullptr);
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500));
  sleepy.Cancel(near);
  sleepy.Cancel(far);
  EXPECT_EQ(log.fired, (std::vector<int>{2}));
  Runs::WaitUntilNoneRuns();
}

TEST_F(TimerThreadTest, CancelledTimerNeverFiresAndCancelWaitsForARunningExpiry) {
  Log log;
  Log::Entry cancelled{&log, 1};
  timers.Cancel(timers.Start(30, &Log::Expire, &cancelled));
  struct Slow {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
  } slow;
  const InternetTimerHandle running = timers.Start(
      0,
      [](void* context) {
        auto& s = *static_cast<Slow*>(context);
        s.started = true;
        std::this_thread::sleep_for(milliseconds(100));
        s.finished = true;
      },
      &slow);
  ASSERT_NE(running, nullptr);
  while (!slow.started) std::this_thread::yield();
  timers.Cancel(running);
  EXPECT_TRUE(slow.finished);
  std::this_thread::sleep_for(milliseconds(60));
  std::lock_guard<std::mutex> lock(log.mutex);
  EXPECT_TRUE(log.fired.empty());
}

TEST_F(TimerThreadTest, WatchEndsWhenIdleAndANewTimerStartsAnother) {
  Log log;
  Log::Entry first{&log, 1}, second{&log, 2};
  timers.Cancel(timers.Start(60000, &Log::Expire, &first));
  Runs::WaitUntilNoneRuns();
  ASSERT_EQ(Runs::running, 0);
  const InternetTimerHandle again = timers.Start(10, &Log::Expire, &second);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(log.WaitFor(1));
  timers.Cancel(again);
  EXPECT_EQ(log.fired, (std::vector<int>{2}));
  EXPECT_EQ(Runs::started, 3);
}

TEST_F(TimerThreadTest, NoThreadMeansNoTimerAndAnExpiryWithoutOneRunsOnTheWatch) {
  Log log;
  Log::Entry entry{&log, 1};
  Runs::refuse = true;
  EXPECT_EQ(timers.Start(10, &Log::Expire, &entry), nullptr);
  EXPECT_EQ(timers.Start(10, nullptr, &entry), nullptr);
  Runs::refuse = false;
  // The watch is up; then no thread is left for the expiry itself.
  const InternetTimerHandle keep = timers.Start(60000, &Log::Expire, &entry);
  ASSERT_NE(keep, nullptr);
  Runs::refuse = true;
  const InternetTimerHandle timer = timers.Start(10, &Log::Expire, &entry);
  ASSERT_NE(timer, nullptr);
  ASSERT_TRUE(log.WaitFor(1));
  timers.Cancel(timer);
  timers.Cancel(keep);
  Runs::refuse = false;
}

}  // namespace
}  // namespace corvel::platform
