#ifndef CORVEL_PUSH_PUSH_MESSAGES_H_
#define CORVEL_PUSH_PUSH_MESSAGES_H_

#include <cstdint>

namespace corvel {

// Window messages of the push channel. The first three arrive at the
// manager's own window from the worker and lookup threads; the last is what
// the host's registered windows receive.
inline constexpr std::uint32_t WM_LONGNET_FRAME = 2028;   // wParam tag, lParam FrameRecord*
inline constexpr std::uint32_t WM_LONGNET_STATUS = 2029;  // wParam status, lParam detail
inline constexpr std::uint32_t WM_LONGNET_LOOKUP = 3025;  // wParam status, lParam LookupResult*
inline constexpr std::uint32_t WM_LONGNET_PUSH = 3000;    // wParam the frame's identifier

// The manager's one timer: the delayed lookup after a lost connection.
inline constexpr std::uintptr_t IDT_LONGNET_RECONNECT = 1001;

// Status pairs of WM_LONGNET_STATUS (wParam, lParam).
inline constexpr std::uintptr_t kStatusConnecting = 1;  // with kDetailNone
inline constexpr std::uintptr_t kStatusConnected = 2;   // with kDetailAttempt
inline constexpr std::uintptr_t kStatusDown = 3;        // with kDetailAttempt or kDetailLost
inline constexpr std::intptr_t kDetailNone = 0;
inline constexpr std::intptr_t kDetailAttempt = 1;  // the connect wait failed or ran out
inline constexpr std::intptr_t kDetailLost = 2;     // an established connection ended

}  // namespace corvel

#endif  // CORVEL_PUSH_PUSH_MESSAGES_H_
