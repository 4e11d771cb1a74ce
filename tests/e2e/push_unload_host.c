/* A host that unloads the library while its push connection runs. It loads
 * Corvel.dll by name, connects through the development server's locator,
 * waits until a pushed frame reaches its window (so the lookup is done and
 * the connection worker is connected), then calls FreeLibrary and goes on
 * pumping messages while the server writes to the connection and closes it.
 * Then, as a host that reloads a plug-in would, it loads the library again,
 * disconnects and frees it (which lets the library go for good once its
 * threads are done), and loads it once more to connect and receive again.
 * Exit code 0 only when the process survived every step, each connected
 * round's frame arrived and the library went after each DisConnection and
 * FreeLibrary; a crash ends it with the exception's code instead. */
#include <windows.h>
#include <wininet.h>

#include <stdio.h>
#include <string.h>

#include "corvel/corvel.h"
#include "host_probe.h"

#ifndef CORVEL_E2E_HTTP_PORT
#error "CORVEL_E2E_HTTP_PORT must be defined by the build"
#endif

typedef int32_t(__cdecl* CreateConnectionFn)(const wchar_t*);
typedef int32_t(__cdecl* DisConnectionFn)(void);
typedef int32_t(__cdecl* RegMsgRangeFn)(HWND, uint32_t, uint32_t);
#define PUSHED_ID 4242u
/* A limit, never a wait: the unload is awaited as it happens. */
#define UNMAP_LIMIT_MS 15000

static int pushes = 0;

static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == CORVEL_PUSH_MESSAGE) {
    if (wparam == PUSHED_ID) ++pushes;
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

static const char kSendFrame[] = "{\"frames\":[{\"id\":4242,\"payload_b64\":\"\"}]}";

typedef struct Library {
  HMODULE module;
  CreateConnectionFn create_connection;
  DisConnectionFn dis_connection;
  RegMsgRangeFn reg_msg_range;
} Library;

static int load(Library* library, const char* round) {
  library->module = LoadLibraryW(L"Corvel.dll");
  if (library->module == NULL) {
    printf("FAIL %s: LoadLibraryW(Corvel.dll) failed with %lu\n", round,
           (unsigned long)GetLastError());
    return 0;
  }
  library->create_connection =
      (CreateConnectionFn)(void*)GetProcAddress(library->module, "CreateConnection");
  library->dis_connection = (DisConnectionFn)(void*)GetProcAddress(library->module, "DisConnection");
  library->reg_msg_range = (RegMsgRangeFn)(void*)GetProcAddress(library->module, "RegMsgRange");
  if (library->create_connection == NULL || library->dis_connection == NULL ||
      library->reg_msg_range == NULL) {
    printf("FAIL %s: the push exports are missing\n", round);
    FreeLibrary(library->module);
    return 0;
  }
  return 1;
}

/* Connects and waits for a pushed frame; the server writes only to a
 * connection that has sent its handshake, so the frame's arrival proves the
 * worker is connected. */
static int connect_and_receive(const Library* library, HWND window, const char* round) {
  ULONGLONG deadline;
  pushes = 0;
  library->reg_msg_range(window, PUSHED_ID, PUSHED_ID);
  printf("%s: CreateConnection returned %d\n", round,
         (int)library->create_connection(L"unloadhost"));
  deadline = GetTickCount64() + 15000;
  while (pushes == 0 && GetTickCount64() < deadline) {
    admin_post(L"/admin/push/send", kSendFrame);
    pump_for(250);
  }
  printf("%s%s: %s\n", pushes ? "" : "FAIL ", round,
         pushes ? "connected; a pushed frame arrived" : "no pushed frame arrived within 15 s");
  return pushes > 0;
}

/* Pumps until the library is no longer mapped: after DisConnection and
 * FreeLibrary it goes once its last threads have ended, however long the
 * machine takes to end them. */
static int unmapped_within(DWORD ms, const char* round) {
  const ULONGLONG deadline = GetTickCount64() + ms;
  while (GetModuleHandleW(L"Corvel.dll") != NULL) {
    if (GetTickCount64() >= deadline) {
      printf("FAIL %s: Corvel.dll still mapped %lu s after DisConnection and FreeLibrary\n", round,
             (unsigned long)(ms / 1000));
      return 0;
    }
    pump_for(20);
  }
  return 1;
}

static void free_library(const Library* library, const char* round) {
  FreeLibrary(library->module);
  printf("%s: FreeLibrary done; Corvel.dll %s\n", round,
         GetModuleHandleW(L"Corvel.dll") != NULL ? "is still mapped" : "is unloaded");
  fflush(stdout);
}

int main(void) {
  WNDCLASSEXW window_class;
  HWND window;
  Library library;
  int ok = 1;

  memset(&window_class, 0, sizeof window_class);
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = GetModuleHandleW(NULL);
  window_class.lpszClassName = L"CorvelE2ePushUnloadHost";
  if (!RegisterClassExW(&window_class)) {
    printf("FAIL: RegisterClassExW\n");
    return 1;
  }
  /* Message-only, since the tests run without a display. */
  window = CreateWindowExW(0, window_class.lpszClassName, L"unload host", 0, 0, 0, 0, 0,
                           HWND_MESSAGE, NULL, window_class.hInstance, NULL);
  if (window == NULL) {
    printf("FAIL: CreateWindowExW\n");
    return 1;
  }
  if (admin_post(L"/admin/locator", "{\"clear\":true}") != 200) {
    printf("FAIL: the development server's admin endpoint did not answer\n");
    return 1;
  }
  /* Unloaded while connected. The connection may outlive the call: the
   * server writes to it and then closes it while this host keeps pumping. */
  if (load(&library, "connected")) {
    ok &= connect_and_receive(&library, window, "connected");
    free_library(&library, "connected");
    pump_for(1000);
    admin_post(L"/admin/push/send", kSendFrame);
    pump_for(1000);
    admin_post(L"/admin/push/close", "{\"all\":true}");
    pump_for(4000);
    printf("connected: still running after the unload\n");
  } else {
    ok = 0;
  }

  /* Disconnected, then unloaded: nothing of the library needs to stay, and
   * the next load must be a fresh one, not the old mapping found again. */
  if (load(&library, "disconnected")) {
    library.dis_connection();
    free_library(&library, "disconnected");
    ok &= unmapped_within(UNMAP_LIMIT_MS, "disconnected");
    printf("disconnected: still running after the unload; Corvel.dll %s\n",
           GetModuleHandleW(L"Corvel.dll") != NULL ? "is still mapped" : "is unloaded");
  } else {
    ok = 0;
  }

  /* Loaded again: its window class and its channel work as on the first load. */
  if (load(&library, "reloaded")) {
    ok &= connect_and_receive(&library, window, "reloaded");
    library.dis_connection();
    free_library(&library, "reloaded");
    ok &= unmapped_within(UNMAP_LIMIT_MS, "reloaded");
    printf("reloaded: still running after the unload\n");
  } else {
    ok = 0;
  }
  DestroyWindow(window);
  printf("%s\n", ok ? "ok" : "FAIL");
  return ok ? 0 : 1;
}
