#ifndef CORVEL_HTTP_CALL_DEADLINE_H_
#define CORVEL_HTTP_CALL_DEADLINE_H_

#include <cstdint>

namespace corvel {

// The bound of one whole export call on the calling thread: every exchange
// the call makes (the stamp fetch and every retry among them) ends by it,
// and one that would start after it does not start. Scopes nest: an inner
// one leaves the outer bound as it is. Without a scope an exchange has its
// own deadline alone.
class CallDeadline {
 public:
  explicit CallDeadline(std::uint32_t milliseconds);
  ~CallDeadline();
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  // Milliseconds left of the calling thread's bound, never more than
  // `ceiling`; `ceiling` when no scope runs on this thread.
  static std::uint32_t Remaining(std::uint32_t ceiling);
  // Moves the calling thread's bound on by `milliseconds`: time the user
  // spent in a dialog is not the server's.
  static void Postpone(std::uint32_t milliseconds);

 private:
  bool outermost_;
};

}  // namespace corvel

#endif  // CORVEL_HTTP_CALL_DEADLINE_H_
