#ifndef CORVEL_PLATFORM_WINDOW_HANDLE_H_
#define CORVEL_PLATFORM_WINDOW_HANDLE_H_

// The type the Windows headers give HWND (and the public header gives
// CorvelWindow), declared without them so that seam headers can name windows.
struct HWND__;

namespace corvel::platform {

using WindowHandle = ::HWND__*;

}  // namespace corvel::platform

#endif  // CORVEL_PLATFORM_WINDOW_HANDLE_H_
