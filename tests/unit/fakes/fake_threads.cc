#include "fakes/fake_threads.h"

#include <utility>

#include <gtest/gtest.h>

namespace corvel::fakes {

void Notification::Notify() {
  std::lock_guard<std::mutex> lock(mutex_);
  notified_ = true;
  changed_.notify_all();
}

void Notification::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return notified_; });
}

bool Notification::HasBeenNotified() {
  std::lock_guard<std::mutex> lock(mutex_);
  return notified_;
}

RecordingThreads::~RecordingThreads() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_.empty()) ADD_FAILURE() << open_.size() << " thread handle(s) never closed";
}

void RecordingThreads::Record(std::string call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

bool RecordingThreads::IsHeld(platform::ThreadHandle thread) {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.count(thread) != 0;
}

std::vector<std::string> RecordingThreads::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::uint32_t> RecordingThreads::exit_codes_at_close() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exit_codes_;
}

std::size_t RecordingThreads::open_thread_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_.size();
}

platform::ThreadHandle RecordingThreads::StartThread(platform::ThreadStart start, void* argument) {
  Record("StartThread");
  platform::ThreadHandle thread;
  if (hold_threads) {
    std::lock_guard<std::mutex> lock(mutex_);
    thread = reinterpret_cast<platform::ThreadHandle>(next_held_);
    next_held_ += 0x10;
    held_[thread] = platform::kStillActive;
  } else {
    thread = ForwardingThreads::StartThread(start, argument);
  }
  if (thread != nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.insert(thread);
  }
  return thread;
}

platform::WaitResult RecordingThreads::WaitForThread(platform::ThreadHandle thread,
                                                     std::uint32_t milliseconds) {
  Record("WaitForThread(" + std::to_string(milliseconds) + ")");
  if (IsHeld(thread)) {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_[thread] == platform::kStillActive ? platform::WaitResult::kTimeout
                                                   : platform::WaitResult::kSignaled;
  }
  return ForwardingThreads::WaitForThread(thread, milliseconds);
}

bool RecordingThreads::SuspendThread(platform::ThreadHandle thread) {
  Record("SuspendThread");
  if (IsHeld(thread)) return true;
  return ForwardingThreads::SuspendThread(thread);
}

bool RecordingThreads::TerminateThread(platform::ThreadHandle thread, std::uint32_t exitCode) {
  Record("TerminateThread(" + std::to_string(exitCode) + ")");
  if (IsHeld(thread)) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_[thread] = exitCode;
    return true;
  }
  return ForwardingThreads::TerminateThread(thread, exitCode);
}

bool RecordingThreads::ThreadExitCode(platform::ThreadHandle thread, std::uint32_t* exitCode) {
  Record("ThreadExitCode");
  if (IsHeld(thread)) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exitCode != nullptr) *exitCode = held_[thread];
    return exitCode != nullptr;
  }
  return ForwardingThreads::ThreadExitCode(thread, exitCode);
}

void RecordingThreads::CloseThread(platform::ThreadHandle thread) {
  Record("CloseThread");
  if (thread == nullptr) return;
  std::uint32_t code = platform::kStillActive;
  const bool held = IsHeld(thread);
  if (held) {
    std::lock_guard<std::mutex> lock(mutex_);
    code = held_[thread];
  } else {
    ForwardingThreads::ThreadExitCode(thread, &code);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_.erase(thread) == 0) ADD_FAILURE() << "thread handle closed twice or never opened";
    exit_codes_.push_back(code);
    if (held) held_.erase(thread);
  }
  if (!held) ForwardingThreads::CloseThread(thread);
}

platform::EventHandle RecordingThreads::CreateAutoResetEvent(bool initiallySignaled) {
  Record("CreateAutoResetEvent");
  return ForwardingThreads::CreateAutoResetEvent(initiallySignaled);
}

bool RecordingThreads::RaiseEvent(platform::EventHandle event) {
  Record("RaiseEvent");
  const bool raised = ForwardingThreads::RaiseEvent(event);
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = on_raise_event;
  }
  if (hook) hook();
  return raised;
}

platform::WaitResult RecordingThreads::WaitForEvent(platform::EventHandle event,
                                                    std::uint32_t milliseconds) {
  Record("WaitForEvent(" + std::to_string(milliseconds) + ")");
  return ForwardingThreads::WaitForEvent(event, milliseconds);
}

void RecordingThreads::CloseEvent(platform::EventHandle event) {
  Record("CloseEvent");
  ForwardingThreads::CloseEvent(event);
}

void RecordingThreads::SleepFor(std::uint32_t milliseconds) {
  Record("SleepFor(" + std::to_string(milliseconds) + ")");
  ForwardingThreads::SleepFor(milliseconds);
}

}  // namespace corvel::fakes
