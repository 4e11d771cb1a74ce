// The host's side of the push channel in a test program: windows that
// record every push message posted to them, and a message pump with a
// deadline. Everything here runs on the thread that created the windows,
// which is also the thread that calls the push exports, because the
// library's own window lives on that thread and only works while it pumps.
#ifndef CORVEL_TESTS_E2E_PUSH_HOST_WINDOW_H_
#define CORVEL_TESTS_E2E_PUSH_HOST_WINDOW_H_

#include <windows.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace corvel::e2e {

// One push message as a host window received it.
struct PushDelivery {
  HWND window;
  std::uint32_t id;       // wParam
  LPARAM lparam;          // always 0 from the library
  std::int64_t unix_us;   // system clock at receipt, microseconds since 1970
};

// Every push message received by any PushWindow of this thread, in order of
// receipt. Reserve ahead when many are expected, so that recording stays cheap.
std::vector<PushDelivery>& PushDeliveries();

// A window of the host's own class.
class PushWindow {
 public:
  PushWindow();
  ~PushWindow();
  PushWindow(const PushWindow&) = delete;
  PushWindow& operator=(const PushWindow&) = delete;

  HWND handle() const { return handle_; }
  // The identifiers this window received, in order.
  std::vector<std::uint32_t> Ids() const;

 private:
  HWND handle_ = nullptr;
};

// Dispatches this thread's messages until done() holds or limit_ms have
// passed; returns whether done() held. done() is checked after every message.
bool PumpUntil(const std::function<bool()>& done, DWORD limit_ms);
// Dispatches this thread's messages for ms milliseconds.
void PumpFor(DWORD ms);

// The system clock in microseconds since 1970, as precise as the system
// offers (the same clock as the development server's time.time()).
std::int64_t UnixMicroseconds();

}  // namespace corvel::e2e

#endif  // CORVEL_TESTS_E2E_PUSH_HOST_WINDOW_H_
