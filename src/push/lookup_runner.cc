#include "push/lookup_runner.h"

#include <mutex>
#include <optional>
#include <utility>

#include "platform/threads.h"
#include "support/results.h"

namespace corvel {

struct LookupRunner::Shared {
  std::mutex lock;
  std::optional<Request> wanted;        // guarded by lock: next to run
  std::uint64_t changes = 0;            // guarded by lock: Want and Cancel calls so far
  CLumHttpTransfer* running = nullptr;  // guarded by lock: the run under way
  bool running_cancelled = false;       // guarded by lock: its end tells nobody
  bool thread_alive = false;            // guarded by lock
};

struct LookupRunner::Run {
  Request* request;
  Shared* shared;
};

LookupRunner::LookupRunner() : shared_(std::make_shared<Shared>()) {}

LookupRunner::~LookupRunner() { Cancel(); }

bool LookupRunner::Want(Request request) {
  std::lock_guard<std::mutex> lock(shared_->lock);
  ++shared_->changes;
  shared_->wanted = std::move(request);
  if (shared_->running != nullptr) {
    shared_->running->Cancel();
    shared_->running_cancelled = true;
  }
  if (shared_->thread_alive) return true;
  // The thread's share; it takes this lock before it looks at anything.
  auto share = std::make_unique<std::shared_ptr<Shared>>(shared_);
  platform::Threads& threads = platform::GetThreads();
  const platform::ThreadHandle thread = threads.StartThread(&LookupRunner::ThreadMain, share.get());
  if (thread == nullptr) {
    shared_->wanted.reset();
    return false;
  }
  share.release();  // the thread's now
  threads.CloseThread(thread);
  shared_->thread_alive = true;
  return true;
}

void LookupRunner::Cancel() {
  std::lock_guard<std::mutex> lock(shared_->lock);
  ++shared_->changes;
  shared_->wanted.reset();
  if (shared_->running != nullptr) {
    shared_->running->Cancel();
    shared_->running_cancelled = true;
  }
}

std::int32_t LookupRunner::TellIfWanted(std::int32_t status, const char* body,
                                        std::int32_t length, void* run) {
  auto* current = static_cast<Run*>(run);
  {
    std::lock_guard<std::mutex> lock(current->shared->lock);
    if (current->shared->running_cancelled) return PushResult::kDone;
  }
  return current->request->done(status, body, length, current->request->context.get());
}

std::uint32_t LookupRunner::ThreadMain(void* argument) {
  const std::unique_ptr<std::shared_ptr<Shared>> held(
      static_cast<std::shared_ptr<Shared>*>(argument));
  Shared& shared = **held;
  for (;;) {
    std::optional<Request> request;
    std::uint64_t taken_at;
    {
      std::lock_guard<std::mutex> lock(shared.lock);
      if (!shared.wanted) {
        // Under the lock, so that every Want from now on starts a thread.
        shared.thread_alive = false;
        return PushResult::kThreadEnded;
      }
      request.swap(shared.wanted);
      taken_at = shared.changes;
    }
    // Run, not Start: no thread of the transfer's own, and its destruction
    // here waits for nothing.
    CLumHttpTransfer transfer(request->permit);
    Run run{&*request, &shared};
    transfer.SetUrl(request->url.c_str(), &LookupRunner::TellIfWanted, &run);
    transfer.SetPostData(nullptr, 0);  // no body: a GET
    // Without its event the lookup still runs, but only its end stops it.
    transfer.MakeCancellable();
    {
      std::lock_guard<std::mutex> lock(shared.lock);
      // Replaced or cancelled while it was being set up: it goes unsent.
      if (shared.changes != taken_at) continue;
      shared.running = &transfer;
      shared.running_cancelled = false;
    }
    transfer.Run();
    std::lock_guard<std::mutex> lock(shared.lock);
    shared.running = nullptr;
  }
}

}  // namespace corvel
