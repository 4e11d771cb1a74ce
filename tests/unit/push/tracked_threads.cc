#include "push/tracked_threads.h"

#include <new>

#include <gtest/gtest.h>

namespace corvel::testing_support {

TrackedThreads::~TrackedThreads() {
  if (running() != 0) ADD_FAILURE() << running() << " push thread(s) still running";
}

std::size_t TrackedThreads::running() const {
  std::lock_guard<std::mutex> lock(count_->mutex);
  return count_->running;
}

std::size_t TrackedThreads::started() const {
  std::lock_guard<std::mutex> lock(count_->mutex);
  return count_->started;
}

bool TrackedThreads::WaitAllEnded(std::chrono::milliseconds limit) {
  return WaitForRunning(0, limit);
}

bool TrackedThreads::WaitForRunning(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(count_->mutex);
  return count_->ended.wait_for(lock, limit, [&] { return count_->running <= count; });
}

std::uint32_t TrackedThreads::Trampoline(void* start) {
  const Start block = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  const std::uint32_t code = block.start(block.argument);
  std::lock_guard<std::mutex> lock(block.count->mutex);
  --block.count->running;
  block.count->ended.notify_all();
  return code;
}

platform::ThreadHandle TrackedThreads::StartThread(platform::ThreadStart start, void* argument) {
  if (fail_starts) return nullptr;
  auto* block = new Start{start, argument, count_};
  {
    std::lock_guard<std::mutex> lock(count_->mutex);
    ++count_->running;
    ++count_->started;
  }
  platform::ThreadHandle thread =
      ForwardingThreads::StartThread(&TrackedThreads::Trampoline, block);
  if (thread == nullptr) {
    delete block;
    std::lock_guard<std::mutex> lock(count_->mutex);
    --count_->running;
    --count_->started;
  }
  return thread;
}

void TrackedThreads::SleepFor(std::uint32_t milliseconds) {
  ForwardingThreads::SleepFor(milliseconds);
  std::lock_guard<std::mutex> lock(count_->mutex);
  ++count_->sleeps[milliseconds];
  count_->ended.notify_all();
}

std::size_t TrackedThreads::sleeps(std::uint32_t milliseconds) const {
  std::lock_guard<std::mutex> lock(count_->mutex);
  const auto found = count_->sleeps.find(milliseconds);
  return found == count_->sleeps.end() ? 0 : found->second;
}

bool TrackedThreads::WaitForSleeps(std::uint32_t milliseconds, std::size_t count,
                                   std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(count_->mutex);
  return count_->ended.wait_for(lock, limit, [&] { return count_->sleeps[milliseconds] >= count; });
}

}  // namespace corvel::testing_support
