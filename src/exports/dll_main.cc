#include <windows.h>

// Process-wide state is built by static construction; nothing may run here,
// under the loader lock.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
