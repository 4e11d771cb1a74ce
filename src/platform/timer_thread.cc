#include "platform/timer_thread.h"

#include <algorithm>
#include <new>
#include <utility>

namespace corvel::platform {

struct TimerThread::Timer {
  TimerThread* owner;
  InternetTimerExpiry expire;
  void* context;
  std::multimap<Clock::time_point, Timer*>::iterator place;
  bool queued = true;   // in due_ at `place`
  bool firing = false;  // its expiry is running
};

InternetTimerHandle TimerThread::Start(std::uint32_t milliseconds, InternetTimerExpiry expire,
                                       void* context) {
  if (expire == nullptr) return nullptr;
  auto* timer = new (std::nothrow) Timer{this, expire, context, {}};
  if (timer == nullptr) return nullptr;
  bool start_watching = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point due = Clock::now() + std::chrono::milliseconds(milliseconds);
    try {
      timer->place = due_.emplace(due, timer);
    } catch (const std::bad_alloc&) {
      delete timer;
      return nullptr;
    }
    if (!watching_) {
      watching_ = true;
      start_watching = true;
      // Until the new thread has looked, every timer wakes it.
      wake_at_ = Clock::time_point::min();
    } else if (due < wake_at_) {
      changed_.notify_all();
    }
  }
  // Outside the lock: starting a thread may wait for the loader's lock,
  // and every other timer's start and cancel must not wait with it.
  if (start_watching && !run_(&Watch, this)) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The timers others queued meanwhile wait for the next start that
    // gets a thread.
    watching_ = false;
    due_.erase(timer->place);
    delete timer;
    return nullptr;
  }
  return reinterpret_cast<InternetTimerHandle>(timer);
}

void TimerThread::Cancel(InternetTimerHandle handle) {
  if (handle == nullptr) return;
  auto* timer = reinterpret_cast<Timer*>(handle);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (timer->queued) {
      // The watching thread is not woken: at its time it finds nothing due.
      due_.erase(timer->place);
    } else {
      changed_.wait(lock, [&] { return !timer->firing; });
    }
  }
  delete timer;
}

std::uint32_t TimerThread::Watch(void* self) {
  auto& owner = *static_cast<TimerThread*>(self);
  std::unique_lock<std::mutex> lock(owner.mutex_);
  for (;;) {
    const Clock::time_point now = Clock::now();
    while (!owner.due_.empty() && owner.due_.begin()->first <= now) {
      Timer* timer = owner.due_.begin()->second;
      owner.due_.erase(owner.due_.begin());
      timer->queued = false;
      timer->firing = true;
      lock.unlock();
      if (!owner.run_(&Fire, timer)) Fire(timer);
      lock.lock();
    }
    // Never asleep for longer than the linger, so that the thread goes
    // soon after the last timer whether that one fired or was cancelled.
    const bool idle = owner.due_.empty();
    const Clock::time_point linger_end = now + owner.linger_;
    owner.wake_at_ = idle ? linger_end : std::min(owner.due_.begin()->first, linger_end);
    const bool woken = owner.changed_.wait_until(lock, owner.wake_at_) == std::cv_status::no_timeout;
    if (idle && !woken && owner.due_.empty()) {
      owner.watching_ = false;
      return 0;
    }
  }
}

std::uint32_t TimerThread::Fire(void* argument) {
  auto* timer = static_cast<Timer*>(argument);
  timer->expire(timer->context);
  TimerThread& owner = *timer->owner;
  {
    std::lock_guard<std::mutex> lock(owner.mutex_);
    timer->firing = false;
  }
  // The timer may be gone from here on: its Cancel was waiting for this.
  owner.changed_.notify_all();
  return 0;
}

}  // namespace corvel::platform
