// A DLL built like Corvel.dll (the same DllMain, the DLL's own threading
// primitives, the static runtime) whose one export exercises what the static
// runtime builds on them: std::mutex under contention, a function-local
// static raced by many threads (the guard's recursive mutex and condition
// variable), std::call_once that throws once, std::recursive_mutex,
// thread_local values with destructors at thread exit, exceptions on many
// threads at once, the caller's last error across thread-local access, and
// std::condition_variable's timed waits on std::chrono's clocks.
// Threads are made with CreateThread: std::thread would bring winpthreads.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

constexpr int kThreads = 8;

struct Failures {
  std::atomic<int> count{0};
  char first[256] = {};
  void Add(const char* what) {
    if (count.fetch_add(1) == 0) lstrcpynA(first, what, sizeof first);
  }
};
Failures* g_failures;

void Expect(bool condition, const char* what) {
  if (!condition) g_failures->Add(what);
}

template <typename Function>
struct Start {
  Function* function;
  int index;
};

template <typename Function>
DWORD WINAPI RunStart(void* argument) {
  auto* start = static_cast<Start<Function>*>(argument);
  (*start->function)(start->index);
  return 0;
}

template <typename Function>
void OnThreads(Function function) {
  HANDLE threads[kThreads];
  Start<Function> starts[kThreads];
  for (int i = 0; i < kThreads; ++i) {
    starts[i] = Start<Function>{&function, i};
    threads[i] = CreateThread(nullptr, 0, &RunStart<Function>, &starts[i], 0, nullptr);
    Expect(threads[i] != nullptr, "CreateThread");
  }
  for (HANDLE thread : threads) {
    if (thread == nullptr) continue;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
}

void MutexExcludes() {
  std::mutex mutex;
  long counter = 0;
  OnThreads([&](int) {
    for (int i = 0; i < 20000; ++i) {
      std::lock_guard<std::mutex> lock(mutex);
      counter = counter + 1;
    }
  });
  Expect(counter == 20000L * kThreads, "std::mutex lost increments");
}

std::atomic<int> g_constructions{0};
struct Slow {
  Slow() : value(g_constructions.fetch_add(1) + 100) { Sleep(30); }
  int value;
};
int SlowValue() {
  static Slow slow;
  return slow.value;
}

void LocalStaticIsBuiltOnce() {
  std::atomic<int> seen[kThreads];
  OnThreads([&](int index) { seen[index] = SlowValue(); });
  Expect(g_constructions.load() == 1, "a function-local static was built more than once");
  for (auto& value : seen) Expect(value.load() == 100, "a thread saw another static");
}

void CallOnceRetriesAfterAThrow() {
  std::once_flag flag;
  int runs = 0;
  bool thrown = false;
  try {
    std::call_once(flag, [&] {
      ++runs;
      throw std::runtime_error("first try");
    });
  } catch (const std::runtime_error&) {
    thrown = true;
  }
  Expect(thrown, "call_once did not pass the exception on");
  std::atomic<int> calls{0};
  OnThreads([&](int) { std::call_once(flag, [&] { ++runs; calls.fetch_add(1); Sleep(20); }); });
  Expect(runs == 2 && calls.load() == 1, "call_once ran other than once after the throw");
}

struct Contender {
  std::recursive_mutex* mutex;
  std::atomic<bool>* has_it;
};

DWORD WINAPI Contend(void* argument) {
  auto* contender = static_cast<Contender*>(argument);
  contender->mutex->lock();
  contender->has_it->store(true);
  contender->mutex->unlock();
  return 0;
}

void RecursiveMutexNests() {
  std::recursive_mutex mutex;
  std::atomic<bool> other_has_it{false};
  mutex.lock();
  mutex.lock();
  Contender contender{&mutex, &other_has_it};
  HANDLE other = CreateThread(nullptr, 0, &Contend, &contender, 0, nullptr);
  mutex.unlock();
  Sleep(50);
  Expect(!other_has_it.load(), "a recursive mutex let another thread in while still held");
  mutex.unlock();
  WaitForSingleObject(other, INFINITE);
  CloseHandle(other);
  Expect(other_has_it.load(), "a recursive mutex stayed locked");
}

std::atomic<int> g_thread_values_destroyed{0};
struct PerThread {
  std::string text = "per thread";
  ~PerThread() { g_thread_values_destroyed.fetch_add(1); }
};
thread_local PerThread t_value;
thread_local int t_number = 0;

void ThreadLocalsAreDestroyedAtThreadExit() {
  const int before = g_thread_values_destroyed.load();
  std::atomic<int> wrong{0};
  OnThreads([&](int index) {
    t_number = index + 1;
    t_value.text += std::to_string(index);
    Sleep(5);
    if (t_number != index + 1 || t_value.text != "per thread" + std::to_string(index)) {
      wrong.fetch_add(1);
    }
  });
  Expect(wrong.load() == 0, "threads shared a thread_local");
  Expect(g_thread_values_destroyed.load() - before == kThreads,
         "thread_local destructors did not run at thread exit");
}

void ExceptionsOnManyThreads() {
  std::atomic<int> caught{0};
  OnThreads([&](int index) {
    for (int i = 0; i < 200; ++i) {
      try {
        throw std::runtime_error(std::to_string(index));
      } catch (const std::runtime_error& error) {
        if (error.what() == std::to_string(index)) caught.fetch_add(1);
      }
    }
  });
  Expect(caught.load() == 200 * kThreads, "an exception was lost or crossed threads");
}

void LastErrorSurvivesThreadLocals() {
  SetLastError(4321);
  t_number = 7;
  try {
    throw 1;
  } catch (int) {
  }
  Expect(GetLastError() == 4321, "thread-local storage changed the last error");
}

void TimedWaitsEndAtTheirTimeOrAtTheSignal() {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  std::mutex mutex;
  std::condition_variable changed;
  bool set = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    const auto start = steady_clock::now();
    const bool woken = changed.wait_for(lock, milliseconds(50), [&] { return set; });
    const auto waited = steady_clock::now() - start;
    Expect(!woken, "a timed wait with no signal said it was woken");
    Expect(waited >= milliseconds(45), "a timed wait ended early");
    Expect(waited < milliseconds(5000), "a timed wait overran its time");
  }
  const auto start = steady_clock::now();
  bool woken = false;
  OnThreads([&](int index) {
    if (index == 0) {
      Sleep(20);
      std::lock_guard<std::mutex> lock(mutex);
      set = true;
      changed.notify_all();
    } else if (index == 1) {
      std::unique_lock<std::mutex> lock(mutex);
      woken = changed.wait_for(lock, std::chrono::seconds(30), [&] { return set; });
    }
  });
  Expect(woken, "a timed wait missed its signal");
  Expect(steady_clock::now() - start < std::chrono::seconds(10),
         "a signalled timed wait waited out its time");
  // The system clock is the system's time.
  const std::time_t ours = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const long long windows =
      static_cast<long long>((static_cast<unsigned long long>(now.dwHighDateTime) << 32 |
                              now.dwLowDateTime) / 10000000ULL) -
      11644473600LL;
  Expect(ours - windows < 3 && windows - ours < 3, "system_clock is not the system's time");
}

}  // namespace

// Runs every check; 0 when all held, else the number of failures, with the
// first one's description in `first` (at least 256 bytes).
extern "C" __declspec(dllexport) int __cdecl RunRuntimeChecks(char* first) {
  Failures failures;
  g_failures = &failures;
  MutexExcludes();
  LocalStaticIsBuiltOnce();
  CallOnceRetriesAfterAThrow();
  RecursiveMutexNests();
  ThreadLocalsAreDestroyedAtThreadExit();
  ExceptionsOnManyThreads();
  LastErrorSurvivesThreadLocals();
  TimedWaitsEndAtTheirTimeOrAtTheSignal();
  lstrcpynA(first, failures.first, 256);
  return failures.count.load();
}
