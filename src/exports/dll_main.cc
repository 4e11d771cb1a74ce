#include <windows.h>

#include <cstdlib>

#include "platform/win32/thread_runtime_win32.h"

namespace __gnu_cxx {
// libstdc++'s hook for leak checkers: frees the emergency exception pool
// it allocates when it is loaded.
void __freeres() noexcept;
}  // namespace __gnu_cxx

namespace {

// Whether the DLL_PROCESS_DETACH under way is the process ending rather
// than an unload: then other threads were stopped wherever they were, and
// nothing may be cleaned up.
bool g_process_ending = false;

// The static runtime's per-load allocations, given back after everything
// else the unload runs: static destructors run after DllMain and still use
// thread-local storage (the stream objects' destructors do).
void ReleaseRuntime() {
  if (g_process_ending) return;
  corvel::platform::ThreadRuntimeRelease();
  __gnu_cxx::__freeres();
}

// Registered before every other exit function, so it runs after them all.
__attribute__((constructor(101))) void RegisterRuntimeRelease() { std::atexit(&ReleaseRuntime); }

}  // namespace

// Process-wide state is built by static construction; under the loader lock
// DllMain only hands back what the runtime keeps per thread, and waits for
// nothing.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_THREAD_DETACH) corvel::platform::ThreadRuntimeThreadExit();
  if (reason == DLL_PROCESS_DETACH) g_process_ending = reserved != nullptr;
  return TRUE;
}
