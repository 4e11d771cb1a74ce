// The threading primitives the toolchain's static libraries call: the
// unwinder's frame registry (pthread_once, mutexes), emulated thread-local
// storage (once, mutex, keys: every thread_local and every exception's
// globals), thread_local destructors (keys), static-initialisation guards (a
// recursive mutex and a condition variable), std::mutex,
// std::condition_variable with its timed waits, and the clocks of
// std::chrono. They are defined here, so the linker takes none of
// winpthreads into the DLL.
//
// Why: winpthreads, linked statically into a DLL, takes a TLS slot, and per
// thread it meets an event and a duplicate of the thread's handle, and a
// reader-writer lock's two semaphores, and gives none of them back when the
// DLL is unloaded. A host that loads and unloads the library ran out of TLS
// slots after about a thousand cycles. These primitives hold no handle at
// all (slim reader-writer locks and condition variables, which need neither
// creation nor deletion); the one TLS slot and the per-thread values are
// given back at thread exit and at unload (ThreadRuntimeRelease).
//
// Each object is the pointer-sized word winpthreads' headers define, with
// the same static initialisers, because the libraries were compiled against
// them. A thread that waits parks on one of a few process-wide slim locks
// and condition variables chosen by the object's address.

#include "platform/win32/thread_runtime_win32.h"

#include <windows.h>

#include <errno.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace corvel::platform {
namespace {

static_assert(sizeof(pthread_mutex_t) == sizeof(void*) && sizeof(pthread_cond_t) == sizeof(void*),
              "winpthreads' objects are one word");
static_assert(PTHREAD_MUTEX_INITIALIZER == -1 && PTHREAD_ERRORCHECK_MUTEX_INITIALIZER == -2 &&
                  PTHREAD_RECURSIVE_MUTEX_INITIALIZER == -3,
              "the static initialisers this file decodes");
static_assert(PTHREAD_MUTEX_NORMAL == 0 && PTHREAD_MUTEX_ERRORCHECK == 1 &&
                  PTHREAD_MUTEX_RECURSIVE == 2,
              "mutex kinds");
static_assert(PTHREAD_ONCE_INIT == 0, "once objects start at zero");

// Slim locks and condition variables start as all zero bits, so these are
// ready before any constructor runs and need no clean-up.
struct Parking {
  SRWLOCK lock;
  CONDITION_VARIABLE changed;
};

template <std::size_t kCount>
Parking& ParkingFor(Parking (&table)[kCount], const volatile void* object) {
  const auto bits = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(object) >> 2);
  return table[(bits * 2654435761u) % kCount];
}

// Separate tables, so that a thread never waits for a lock of the table it
// holds one of: a condition wait holds its parking lock while it lets go of
// the mutex, which may take a mutex parking lock.
Parking g_mutex_parking[64];
Parking g_cond_parking[16];
Parking g_once_parking[16];

void WakeAll(Parking& parking) {
  AcquireSRWLockExclusive(&parking.lock);
  WakeAllConditionVariable(&parking.changed);
  ReleaseSRWLockExclusive(&parking.lock);
}

// -- mutexes ------------------------------------------------------------------

// A mutex word: unlocked is the kind's initialiser (-1 - kind), locked is
// 4 + kind, locked with a thread waiting is 8 + kind.
using Word = pthread_mutex_t;

Word Unlocked(Word kind) { return -1 - kind; }
Word Locked(Word kind) { return 4 + kind; }
Word Contended(Word kind) { return 8 + kind; }

// The kind of a mutex word, or -1 for a word that is no mutex.
Word KindOf(Word word) {
  if (word >= -3 && word <= -1) return -1 - word;
  if (word >= 4 && word < 12 && (word & 3) <= 2) return word & 3;
  return -1;
}

bool Swap(volatile Word* word, Word expected, Word desired) {
  return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED);
}

void LockWord(volatile Word* word, Word kind) {
  if (Swap(word, Unlocked(kind), Locked(kind))) return;
  Parking& parking = ParkingFor(g_mutex_parking, word);
  for (;;) {
    AcquireSRWLockExclusive(&parking.lock);
    const Word seen = __atomic_load_n(word, __ATOMIC_RELAXED);
    // Once a thread has waited, it takes the mutex as contended: others may
    // still be waiting, and the unlock must wake them.
    if (seen == Unlocked(kind) && Swap(word, seen, Contended(kind))) {
      ReleaseSRWLockExclusive(&parking.lock);
      return;
    }
    if (seen == Contended(kind) || (seen == Locked(kind) && Swap(word, seen, Contended(kind)))) {
      SleepConditionVariableSRW(&parking.changed, &parking.lock, INFINITE, 0);
    }
    ReleaseSRWLockExclusive(&parking.lock);
  }
}

void UnlockWord(volatile Word* word, Word kind) {
  if (__atomic_exchange_n(word, Unlocked(kind), __ATOMIC_RELEASE) == Contended(kind)) {
    WakeAll(ParkingFor(g_mutex_parking, word));
  }
}

// Who holds each recursive or error-checking mutex that is locked, and how
// often: only those kinds need an owner, and only while locked.
struct Holder {
  const volatile Word* mutex;
  DWORD thread;
  unsigned depth;
};
constexpr std::size_t kMaxHeld = 64;
Holder g_holders[kMaxHeld];
SRWLOCK g_holders_lock;

Holder* FindHolder(const volatile Word* mutex, DWORD thread) {
  for (Holder& holder : g_holders) {
    if (holder.mutex == mutex && holder.thread == thread) return &holder;
  }
  return nullptr;
}

int LockMutex(pthread_mutex_t* mutex) {
  if (mutex == nullptr) return EINVAL;
  volatile Word* word = mutex;
  const Word kind = KindOf(__atomic_load_n(word, __ATOMIC_RELAXED));
  if (kind < 0) return EINVAL;
  if (kind == PTHREAD_MUTEX_NORMAL) {
    LockWord(word, kind);
    return 0;
  }
  const DWORD self = GetCurrentThreadId();
  AcquireSRWLockExclusive(&g_holders_lock);
  if (Holder* mine = FindHolder(word, self)) {
    const bool recursive = kind == PTHREAD_MUTEX_RECURSIVE;
    if (recursive) ++mine->depth;
    ReleaseSRWLockExclusive(&g_holders_lock);
    return recursive ? 0 : EDEADLK;
  }
  ReleaseSRWLockExclusive(&g_holders_lock);
  LockWord(word, kind);
  AcquireSRWLockExclusive(&g_holders_lock);
  Holder* free_entry = FindHolder(nullptr, 0);
  if (free_entry != nullptr) *free_entry = Holder{word, self, 1};
  ReleaseSRWLockExclusive(&g_holders_lock);
  if (free_entry == nullptr) {
    UnlockWord(word, kind);
    return EAGAIN;
  }
  return 0;
}

// Lets go of the mutex entirely; `*depth` says how often it was held.
int UnlockMutexFully(pthread_mutex_t* mutex, unsigned* depth) {
  if (mutex == nullptr) return EINVAL;
  volatile Word* word = mutex;
  const Word kind = KindOf(__atomic_load_n(word, __ATOMIC_RELAXED));
  if (kind < 0) return EINVAL;
  *depth = 1;
  if (kind != PTHREAD_MUTEX_NORMAL) {
    AcquireSRWLockExclusive(&g_holders_lock);
    Holder* mine = FindHolder(word, GetCurrentThreadId());
    if (mine != nullptr) {
      *depth = mine->depth;
      *mine = Holder{};
    }
    ReleaseSRWLockExclusive(&g_holders_lock);
    if (mine == nullptr) return EPERM;
  }
  UnlockWord(word, kind);
  return 0;
}

// -- condition variables ------------------------------------------------------

// The system clock in 100 ns units since 1970.
std::int64_t SystemTimeIn100ns() {
  constexpr std::int64_t kUnixEpochIn100ns = 116444736000000000LL;  // since 1601
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) |
                                   now.dwLowDateTime) -
         kUnixEpochIn100ns;
}

// Milliseconds from now until `deadline`, a time of the system clock as the
// timed waits give it; 0 once it has passed.
DWORD MillisecondsUntil(const struct timespec& deadline) {
  const std::int64_t now = SystemTimeIn100ns();
  const std::int64_t due =
      static_cast<std::int64_t>(deadline.tv_sec) * 10000000 + deadline.tv_nsec / 100;
  if (due <= now) return 0;
  const std::int64_t milliseconds = (due - now + 9999) / 10000;
  return milliseconds >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(milliseconds);
}

// A wait until the condition is signalled, or (with a deadline) until then.
int WaitCondition(pthread_cond_t* condition, pthread_mutex_t* mutex,
                  const struct timespec* deadline) {
  if (condition == nullptr || mutex == nullptr) return EINVAL;
  Parking& parking = ParkingFor(g_cond_parking, condition);
  AcquireSRWLockExclusive(&parking.lock);
  // The generation is read before the mutex is let go, so a broadcast made
  // under the mutex after this thread saw its condition cannot be missed.
  const pthread_cond_t generation = __atomic_load_n(condition, __ATOMIC_RELAXED);
  unsigned depth = 0;
  const int released = UnlockMutexFully(mutex, &depth);
  if (released != 0) {
    ReleaseSRWLockExclusive(&parking.lock);
    return released;
  }
  int result = 0;
  while (__atomic_load_n(condition, __ATOMIC_RELAXED) == generation) {
    DWORD wait = INFINITE;
    if (deadline != nullptr) {
      wait = MillisecondsUntil(*deadline);
      if (wait == 0) {
        result = ETIMEDOUT;
        break;
      }
    }
    SleepConditionVariableSRW(&parking.changed, &parking.lock, wait, 0);
  }
  ReleaseSRWLockExclusive(&parking.lock);
  for (unsigned level = 0; level < depth; ++level) {
    const int locked = LockMutex(mutex);
    if (locked != 0) return locked;
  }
  return result;
}

// -- thread-specific values ----------------------------------------------------

constexpr unsigned kMaxKeys = 8;
constexpr int kDestructorRounds = 4;  // PTHREAD_DESTRUCTOR_ITERATIONS

using Destructor = void (*)(void*);

// One thread's values, reached through the one TLS slot, and listed so that
// an unload can destroy the values of threads that are still running.
struct ThreadValues {
  void* values[kMaxKeys];
  ThreadValues* previous;
  ThreadValues* next;
};

// Guards everything below but the values themselves, which only their
// thread touches (and the unload, when no thread runs library code).
SRWLOCK g_keys_lock;
DWORD g_slot = TLS_OUT_OF_INDEXES;
bool g_key_used[kMaxKeys];
Destructor g_destructors[kMaxKeys];
ThreadValues* g_threads;

// The TLS slot, taken at the first need; false when none is left.
bool HaveSlotLocked() {
  if (g_slot == TLS_OUT_OF_INDEXES) g_slot = TlsAlloc();
  return g_slot != TLS_OUT_OF_INDEXES;
}

// TlsGetValue clears the thread's last error, which belongs to the caller.
ThreadValues* CurrentValues(DWORD slot) {
  const DWORD last_error = GetLastError();
  auto* values = static_cast<ThreadValues*>(TlsGetValue(slot));
  SetLastError(last_error);
  return values;
}

void DestroyValues(ThreadValues* thread) {
  for (int round = 0; round < kDestructorRounds; ++round) {
    bool any = false;
    for (unsigned key = 0; key < kMaxKeys; ++key) {
      void* value = thread->values[key];
      if (value == nullptr) continue;
      thread->values[key] = nullptr;
      AcquireSRWLockShared(&g_keys_lock);
      const Destructor destructor = g_key_used[key] ? g_destructors[key] : nullptr;
      ReleaseSRWLockShared(&g_keys_lock);
      if (destructor != nullptr) {
        destructor(value);
        any = true;
      }
    }
    if (!any) return;
  }
}

void Unlist(ThreadValues* thread) {
  if (thread->previous != nullptr) thread->previous->next = thread->next;
  if (thread->next != nullptr) thread->next->previous = thread->previous;
  if (g_threads == thread) g_threads = thread->next;
}

}  // namespace

void ThreadRuntimeThreadExit() {
  AcquireSRWLockShared(&g_keys_lock);
  const DWORD slot = g_slot;
  ReleaseSRWLockShared(&g_keys_lock);
  if (slot == TLS_OUT_OF_INDEXES) return;
  ThreadValues* thread = CurrentValues(slot);
  if (thread == nullptr) return;
  DestroyValues(thread);
  AcquireSRWLockExclusive(&g_keys_lock);
  Unlist(thread);
  ReleaseSRWLockExclusive(&g_keys_lock);
  TlsSetValue(slot, nullptr);
  HeapFree(GetProcessHeap(), 0, thread);
}

void ThreadRuntimeRelease() {
  for (;;) {
    AcquireSRWLockExclusive(&g_keys_lock);
    ThreadValues* thread = g_threads;
    if (thread != nullptr) Unlist(thread);
    ReleaseSRWLockExclusive(&g_keys_lock);
    if (thread == nullptr) break;
    DestroyValues(thread);
    HeapFree(GetProcessHeap(), 0, thread);
  }
  AcquireSRWLockExclusive(&g_keys_lock);
  if (g_slot != TLS_OUT_OF_INDEXES) TlsFree(g_slot);
  g_slot = TLS_OUT_OF_INDEXES;
  ReleaseSRWLockExclusive(&g_keys_lock);
}

}  // namespace corvel::platform

// -- the entry points ------------------------------------------------------------

using corvel::platform::ThreadValues;

extern "C" {

int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes) {
  if (mutex == nullptr) return EINVAL;
  // Nothing linked into the DLL asks for other attributes than the default.
  if (attributes != nullptr) return ENOTSUP;
  *mutex = PTHREAD_MUTEX_INITIALIZER;
  return 0;
}

int pthread_mutex_destroy(pthread_mutex_t* mutex) {
  if (mutex == nullptr) return EINVAL;
  const pthread_mutex_t word = __atomic_load_n(mutex, __ATOMIC_RELAXED);
  const pthread_mutex_t kind = corvel::platform::KindOf(word);
  if (kind < 0) return EINVAL;
  return word == corvel::platform::Unlocked(kind) ? 0 : EBUSY;
}

int pthread_mutex_lock(pthread_mutex_t* mutex) { return corvel::platform::LockMutex(mutex); }

int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  unsigned depth = 0;
  if (mutex == nullptr) return EINVAL;
  const pthread_mutex_t kind = corvel::platform::KindOf(__atomic_load_n(mutex, __ATOMIC_RELAXED));
  if (kind == PTHREAD_MUTEX_RECURSIVE) {
    // One level only, unless it is the last.
    AcquireSRWLockExclusive(&corvel::platform::g_holders_lock);
    corvel::platform::Holder* mine =
        corvel::platform::FindHolder(mutex, GetCurrentThreadId());
    const bool nested = mine != nullptr && mine->depth > 1;
    if (nested) --mine->depth;
    ReleaseSRWLockExclusive(&corvel::platform::g_holders_lock);
    if (nested) return 0;
  }
  return corvel::platform::UnlockMutexFully(mutex, &depth);
}

int pthread_cond_wait(pthread_cond_t* condition, pthread_mutex_t* mutex) {
  return corvel::platform::WaitCondition(condition, mutex, nullptr);
}

// What std::condition_variable's timed waits come down to.
int pthread_cond_timedwait(pthread_cond_t* condition, pthread_mutex_t* mutex,
                           const struct timespec* deadline) {
  if (deadline == nullptr) return EINVAL;
  return corvel::platform::WaitCondition(condition, mutex, deadline);
}

int pthread_cond_broadcast(pthread_cond_t* condition) {
  using corvel::platform::Parking;
  if (condition == nullptr) return EINVAL;
  Parking& parking = corvel::platform::ParkingFor(corvel::platform::g_cond_parking, condition);
  AcquireSRWLockExclusive(&parking.lock);
  __atomic_add_fetch(condition, 1, __ATOMIC_RELAXED);
  WakeAllConditionVariable(&parking.changed);
  ReleaseSRWLockExclusive(&parking.lock);
  return 0;
}

// One waiter woken is all a signal promises; waking every waiter keeps that
// promise, since each wait rechecks its condition.
int pthread_cond_signal(pthread_cond_t* condition) { return pthread_cond_broadcast(condition); }

int pthread_cond_init(pthread_cond_t* condition, const pthread_condattr_t* /*attributes*/) {
  if (condition == nullptr) return EINVAL;
  *condition = PTHREAD_COND_INITIALIZER;
  return 0;
}

// A condition holds nothing but its word.
int pthread_cond_destroy(pthread_cond_t* condition) { return condition == nullptr ? EINVAL : 0; }

// The clocks of std::chrono (system_clock and steady_clock).
int clock_gettime(clockid_t clock, struct timespec* time) {
  if (time == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::int64_t units;  // of 100 ns
  if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) {
    units = corvel::platform::SystemTimeIn100ns();
  } else if (clock == CLOCK_MONOTONIC) {
    LARGE_INTEGER count;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    const std::int64_t seconds = count.QuadPart / frequency.QuadPart;
    const std::int64_t rest = count.QuadPart % frequency.QuadPart;
    units = seconds * 10000000 + rest * 10000000 / frequency.QuadPart;
  } else {
    errno = EINVAL;
    return -1;
  }
  time->tv_sec = static_cast<time_t>(units / 10000000);
  time->tv_nsec = static_cast<long>(units % 10000000 * 100);
  return 0;
}

int pthread_once(pthread_once_t* once, void (*function)(void)) {
  using corvel::platform::Parking;
  constexpr long kNotRun = 0;
  constexpr long kDone = 1;
  constexpr long kRunning = 2;
  if (once == nullptr || function == nullptr) return EINVAL;
  if (__atomic_load_n(once, __ATOMIC_ACQUIRE) == kDone) return 0;
  Parking& parking = corvel::platform::ParkingFor(corvel::platform::g_once_parking, once);
  for (;;) {
    long state = kNotRun;
    if (__atomic_compare_exchange_n(once, &state, kRunning, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_ACQUIRE)) {
      try {
        function();
      } catch (...) {
        // Not run after all: the next caller tries again.
        __atomic_store_n(once, kNotRun, __ATOMIC_RELEASE);
        corvel::platform::WakeAll(parking);
        throw;
      }
      __atomic_store_n(once, kDone, __ATOMIC_RELEASE);
      corvel::platform::WakeAll(parking);
      return 0;
    }
    if (state == kDone) return 0;
    if (state != kRunning) return EINVAL;
    AcquireSRWLockExclusive(&parking.lock);
    while (__atomic_load_n(once, __ATOMIC_ACQUIRE) == kRunning) {
      SleepConditionVariableSRW(&parking.changed, &parking.lock, INFINITE, 0);
    }
    ReleaseSRWLockExclusive(&parking.lock);
  }
}

int pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  using namespace corvel::platform;
  if (key == nullptr) return EINVAL;
  const DWORD last_error = GetLastError();
  int result = EAGAIN;
  AcquireSRWLockExclusive(&g_keys_lock);
  if (HaveSlotLocked()) {
    for (unsigned candidate = 0; candidate < kMaxKeys; ++candidate) {
      if (g_key_used[candidate]) continue;
      g_key_used[candidate] = true;
      g_destructors[candidate] = destructor;
      *key = candidate;
      result = 0;
      break;
    }
  }
  ReleaseSRWLockExclusive(&g_keys_lock);
  SetLastError(last_error);
  return result;
}

// No destructor runs for the values the key still has (as POSIX has it).
int pthread_key_delete(pthread_key_t key) {
  using namespace corvel::platform;
  if (key >= kMaxKeys) return EINVAL;
  AcquireSRWLockExclusive(&g_keys_lock);
  const bool used = g_key_used[key];
  g_key_used[key] = false;
  g_destructors[key] = nullptr;
  for (ThreadValues* thread = g_threads; thread != nullptr; thread = thread->next) {
    thread->values[key] = nullptr;
  }
  ReleaseSRWLockExclusive(&g_keys_lock);
  return used ? 0 : EINVAL;
}

void* pthread_getspecific(pthread_key_t key) {
  using namespace corvel::platform;
  if (key >= kMaxKeys) return nullptr;
  AcquireSRWLockShared(&g_keys_lock);
  const DWORD slot = g_slot;
  ReleaseSRWLockShared(&g_keys_lock);
  if (slot == TLS_OUT_OF_INDEXES) return nullptr;
  ThreadValues* thread = CurrentValues(slot);
  return thread != nullptr ? thread->values[key] : nullptr;
}

int pthread_setspecific(pthread_key_t key, const void* value) {
  using namespace corvel::platform;
  if (key >= kMaxKeys) return EINVAL;
  const DWORD last_error = GetLastError();
  AcquireSRWLockExclusive(&g_keys_lock);
  const bool usable = g_key_used[key] && HaveSlotLocked();
  const DWORD slot = g_slot;
  ReleaseSRWLockExclusive(&g_keys_lock);
  if (!usable) {
    SetLastError(last_error);
    return EINVAL;
  }
  ThreadValues* thread = CurrentValues(slot);
  if (thread == nullptr && value != nullptr) {
    thread = static_cast<ThreadValues*>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ThreadValues)));
    if (thread == nullptr) {
      SetLastError(last_error);
      return ENOMEM;
    }
    AcquireSRWLockExclusive(&g_keys_lock);
    thread->next = g_threads;
    if (g_threads != nullptr) g_threads->previous = thread;
    g_threads = thread;
    ReleaseSRWLockExclusive(&g_keys_lock);
    TlsSetValue(slot, thread);
  }
  if (thread != nullptr) thread->values[key] = const_cast<void*>(value);
  SetLastError(last_error);
  return 0;
}

}  // extern "C"
