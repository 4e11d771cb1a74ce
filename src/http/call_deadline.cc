#include "http/call_deadline.h"

#include "platform/system.h"

namespace corvel {
namespace {

struct Bound {
  bool running = false;
  std::uint32_t start = 0;  // tick count
  std::uint32_t length = 0;
};

thread_local Bound t_bound;

}  // namespace

CallDeadline::CallDeadline(std::uint32_t milliseconds) : outermost_(!t_bound.running) {
  if (!outermost_) return;
  t_bound.running = true;
  t_bound.start = platform::GetSystem().TickCount();
  t_bound.length = milliseconds;
}

CallDeadline::~CallDeadline() {
  if (outermost_) t_bound = Bound{};
}

std::uint32_t CallDeadline::Remaining(std::uint32_t ceiling) {
  if (!t_bound.running) return ceiling;
  // Unsigned arithmetic keeps this right across the tick count's wrap.
  const std::uint32_t spent = platform::GetSystem().TickCount() - t_bound.start;
  const std::uint32_t left = spent >= t_bound.length ? 0 : t_bound.length - spent;
  return left < ceiling ? left : ceiling;
}

void CallDeadline::Postpone(std::uint32_t milliseconds) {
  if (!t_bound.running) return;
  t_bound.length = milliseconds > UINT32_MAX - t_bound.length ? UINT32_MAX : t_bound.length + milliseconds;
}

}  // namespace corvel
