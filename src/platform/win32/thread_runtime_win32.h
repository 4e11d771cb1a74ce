#ifndef CORVEL_PLATFORM_WIN32_THREAD_RUNTIME_WIN32_H_
#define CORVEL_PLATFORM_WIN32_THREAD_RUNTIME_WIN32_H_

// The threading primitives the toolchain's static libraries call, built
// into the DLL in place of winpthreads (see thread_runtime_win32.cc). Only
// the DLL links them; everything else built for Windows keeps winpthreads.

namespace corvel::platform {

// The calling thread is ending: destroys its thread-specific values, the
// way a POSIX thread's keys are destroyed at its exit. Safe under the loader
// lock.
void ThreadRuntimeThreadExit();

// The library is being unloaded and nothing of it runs any more: destroys
// every thread's thread-specific values and gives back the TLS slot.
// Not for process exit, where other threads were stopped wherever they were.
void ThreadRuntimeRelease();

}  // namespace corvel::platform

#endif  // CORVEL_PLATFORM_WIN32_THREAD_RUNTIME_WIN32_H_
