/* Loads and unloads Corvel.dll many times and asserts that the process's
 * resources stay flat: free TLS slots, handles, threads, committed private
 * memory and heap bytes in use.
 *
 *   lifetime_host load-unload CYCLES   load and unload, nothing called
 *   lifetime_host connect CYCLES       load, connect through the development
 *                                      server's locator until a pushed frame
 *                                      arrives, DisConnection, unload
 *   lifetime_host connected-unload CYCLES
 *                                      load, connect (or find the channel
 *                                      still up), a pushed frame, a data
 *                                      call, unload while connected; the
 *                                      push worker keeps the library mapped,
 *                                      so the counts are taken connected and
 *                                      the last step disconnects and unloads
 *   lifetime_host runtime-probe CYCLES the same for runtime_probe.dll (built
 *                                      like the library, tests/wine), whose
 *                                      checks of the threading primitives
 *                                      run at every load and must all hold
 *
 * The first cycles load the system DLLs the library imports, which the
 * process keeps, so the baseline is taken after a few warm-up cycles. Each
 * unload must really unmap the library (after DisConnection its threads end
 * by themselves). Exit code 0 only when every count stayed within its
 * allowance; each checkpoint is printed. */
#include <windows.h>
#include <tlhelp32.h>
#include <wininet.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvel/corvel.h"
#include "host_probe.h"

#ifndef CORVEL_E2E_HTTP_PORT
#error "CORVEL_E2E_HTTP_PORT must be defined by the build"
#endif

typedef int32_t(__cdecl* CreateConnectionFn)(const wchar_t*);
typedef int32_t(__cdecl* DisConnectionFn)(void);
typedef int32_t(__cdecl* RegMsgRangeFn)(HWND, uint32_t, uint32_t);
typedef int(__cdecl* RunRuntimeChecksFn)(char*);
typedef int32_t(__cdecl* EnableApp2Fn)(const wchar_t*, const wchar_t*, int32_t, CorvelBool);
#define PUSHED_ID 4343u

static HWND g_window;
static const wchar_t* g_module = L"Corvel.dll";
static int g_pushes;

static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == CORVEL_PUSH_MESSAGE) {
    if (wparam == PUSHED_ID) ++g_pushes;
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

static const char kSendFrame[] = "{\"frames\":[{\"id\":4343,\"payload_b64\":\"\"}]}";

#define WARM_UP_CYCLES 5

/* What may be left over after all cycles, however many: Wine's heap and
 * loader keep a little per process, never per cycle. */
#define ALLOWED_HANDLES 2
#define ALLOWED_THREADS 0
#define ALLOWED_TLS_SLOTS 0
#define ALLOWED_PRIVATE_BYTES (1024 * 1024)
#define ALLOWED_HEAP_BYTES (256 * 1024)

typedef struct Counts {
  int free_tls_slots;
  int handles;
  int threads;
  long long private_bytes;
  long long heap_bytes;
} Counts;

/* TlsAlloc until it fails, then all given back. */
static int free_tls_slots(void) {
  static DWORD slots[4096];
  int count = 0;
  while (count < 4096) {
    const DWORD slot = TlsAlloc();
    if (slot == TLS_OUT_OF_INDEXES) break;
    slots[count++] = slot;
  }
  for (int i = 0; i < count; ++i) TlsFree(slots[i]);
  return count;
}

static int threads(void) {
  const DWORD self = GetCurrentProcessId();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry;
  int count = 0;
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  entry.dwSize = sizeof entry;
  if (Thread32First(snapshot, &entry)) {
    do {
      if (entry.th32OwnerProcessID == self) ++count;
    } while (Thread32Next(snapshot, &entry));
  }
  CloseHandle(snapshot);
  return count;
}

/* Bytes in use in every heap of the process. */
static long long heap_bytes(void) {
  HANDLE heaps[64];
  const DWORD count = GetProcessHeaps(64, heaps);
  long long total = 0;
  for (DWORD i = 0; i < count && i < 64; ++i) {
    PROCESS_HEAP_ENTRY entry;
    memset(&entry, 0, sizeof entry);
    if (!HeapLock(heaps[i])) continue;
    while (HeapWalk(heaps[i], &entry)) {
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += entry.cbData;
    }
    HeapUnlock(heaps[i]);
  }
  return total;
}

static Counts measure(void) {
  Counts counts;
  counts.free_tls_slots = free_tls_slots();
  counts.handles = open_handles();
  counts.threads = threads();
  counts.private_bytes = private_bytes();
  counts.heap_bytes = heap_bytes();
  return counts;
}

static void print_counts(const char* label, int cycle, const Counts* c) {
  printf("%-10s cycle %5d: free TLS slots %d, handles %d, threads %d, private %lld KiB, heap %lld KiB\n",
         label, cycle, c->free_tls_slots, c->handles, c->threads, c->private_bytes / 1024,
         c->heap_bytes / 1024);
  fflush(stdout);
}

/* Waits until the library is no longer mapped: its last threads may still
 * be ending after FreeLibrary. */
static int unmapped_within(DWORD ms) {
  const ULONGLONG deadline = GetTickCount64() + ms;
  while (GetModuleHandleW(g_module) != NULL) {
    if (GetTickCount64() >= deadline) return 0;
    pump_for(5);
  }
  return 1;
}

/* Connects and waits for a pushed frame: the server writes only to a
 * connection that has sent its handshake, so the frame proves the worker is
 * connected. */
static int connect_and_receive(HMODULE module, int number, int stay_connected) {
  CreateConnectionFn create_connection =
      (CreateConnectionFn)(void*)GetProcAddress(module, "CreateConnection");
  DisConnectionFn dis_connection = (DisConnectionFn)(void*)GetProcAddress(module, "DisConnection");
  RegMsgRangeFn reg_msg_range = (RegMsgRangeFn)(void*)GetProcAddress(module, "RegMsgRange");
  ULONGLONG deadline;
  if (create_connection == NULL || dis_connection == NULL || reg_msg_range == NULL) {
    printf("FAIL cycle %d: the push exports are missing\n", number);
    return 0;
  }
  g_pushes = 0;
  reg_msg_range(g_window, PUSHED_ID, PUSHED_ID);
  {
    /* Still connected from the cycle before, the token unchanged. */
    const int32_t started = create_connection(L"lifetimehost");
    if (started != CORVEL_LOOKUP_STARTED &&
        !(stay_connected && started == CORVEL_TOKEN_UNCHANGED)) {
      printf("FAIL cycle %d: CreateConnection gave %d\n", number, (int)started);
      return 0;
    }
  }
  deadline = GetTickCount64() + 10000;
  while (g_pushes == 0 && GetTickCount64() < deadline) {
    pump_for(20);
    admin_post(L"/admin/push/send", kSendFrame);
  }
  if (!stay_connected) dis_connection();
  if (g_pushes == 0) {
    printf("FAIL cycle %d: no pushed frame arrived within 10 s\n", number);
    return 0;
  }
  return 1;
}

/* The probe's checks; 1 when all held. */
static int run_checks(HMODULE module, int number) {
  RunRuntimeChecksFn run = (RunRuntimeChecksFn)(void*)GetProcAddress(module, "RunRuntimeChecks");
  char first[256] = "";
  int failures;
  if (run == NULL) {
    printf("FAIL cycle %d: no RunRuntimeChecks export\n", number);
    return 0;
  }
  failures = run(first);
  if (failures != 0) printf("FAIL cycle %d: %d check(s) failed, first: %s\n", number, failures, first);
  return failures == 0;
}

/* One data call over plain HTTP (HTTPS grows Wine's heap by itself, as a
 * bare WinINet request does); 1 when it succeeded. */
static int data_call(HMODULE module, int number) {
  EnableApp2Fn enable_app2 = (EnableApp2Fn)(void*)GetProcAddress(module, "IncrementEnableApp2");
  int32_t result;
  if (enable_app2 == NULL) {
    printf("FAIL cycle %d: no IncrementEnableApp2 export\n", number);
    return 0;
  }
  result = enable_app2(L"lifetime.app", L"lifetimehost", number, 0);
  if (result != CORVEL_OK) printf("FAIL cycle %d: IncrementEnableApp2 gave %d\n", number, (int)result);
  return result == CORVEL_OK;
}

/* Ends the connected cycles: DisConnection, and the library must go. */
static int disconnect_and_unload(void) {
  HMODULE module = LoadLibraryW(g_module);
  DisConnectionFn dis_connection =
      module ? (DisConnectionFn)(void*)GetProcAddress(module, "DisConnection") : NULL;
  if (dis_connection == NULL) {
    printf("FAIL: no DisConnection at the end\n");
    return 0;
  }
  dis_connection();
  FreeLibrary(module);
  if (!unmapped_within(10000)) {
    printf("FAIL: %ls still mapped 10 s after DisConnection and FreeLibrary\n", g_module);
    return 0;
  }
  return 1;
}

enum Mode { kLoadUnload, kConnect, kConnectedUnload, kRuntimeProbe };

static int cycle(enum Mode mode, int number) {
  HMODULE module = LoadLibraryW(g_module);
  if (module == NULL) {
    printf("FAIL cycle %d: LoadLibraryW failed with %lu\n", number, (unsigned long)GetLastError());
    return 0;
  }
  if ((mode == kConnect && !connect_and_receive(module, number, 0)) ||
      (mode == kConnectedUnload &&
       (!connect_and_receive(module, number, 1) || !data_call(module, number))) ||
      (mode == kRuntimeProbe && !run_checks(module, number))) {
    FreeLibrary(module);
    return 0;
  }
  if (!FreeLibrary(module)) {
    printf("FAIL cycle %d: FreeLibrary failed with %lu\n", number, (unsigned long)GetLastError());
    return 0;
  }
  if (mode != kConnectedUnload && !unmapped_within(10000)) {
    printf("FAIL cycle %d: %ls still mapped 10 s after FreeLibrary\n", number, g_module);
    return 0;
  }
  return 1;
}

static int within(const char* what, long long grown, long long allowed) {
  if (grown <= allowed) return 1;
  printf("FAIL: %s grew by %lld over the cycles (allowed %lld)\n", what, grown, allowed);
  return 0;
}

int main(int argc, char** argv) {
  enum Mode mode;
  int cycles;
  int checkpoint;
  Counts baseline;
  Counts now;
  int ok = 1;
  if (argc != 3 || (cycles = atoi(argv[2])) <= WARM_UP_CYCLES) cycles = 0;
  if (cycles > 0 && strcmp(argv[1], "load-unload") == 0) {
    mode = kLoadUnload;
  } else if (cycles > 0 && strcmp(argv[1], "connect") == 0) {
    mode = kConnect;
  } else if (cycles > 0 && strcmp(argv[1], "connected-unload") == 0) {
    mode = kConnectedUnload;
  } else if (cycles > 0 && strcmp(argv[1], "runtime-probe") == 0) {
    mode = kRuntimeProbe;
    g_module = L"runtime_probe.dll";
  } else {
    printf("usage: lifetime_host load-unload|connect|connected-unload|runtime-probe CYCLES (more than %d)\n",
           WARM_UP_CYCLES);
    return 2;
  }
  if (mode == kConnect || mode == kConnectedUnload) {
    WNDCLASSEXW window_class;
    memset(&window_class, 0, sizeof window_class);
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = GetModuleHandleW(NULL);
    window_class.lpszClassName = L"CorvelE2eLifetimeHost";
    /* Message-only, since the tests run without a display. */
    if (!RegisterClassExW(&window_class) ||
        (g_window = CreateWindowExW(0, window_class.lpszClassName, L"lifetime host", 0, 0, 0, 0,
                                    0, HWND_MESSAGE, NULL, window_class.hInstance, NULL)) == NULL) {
      printf("FAIL: no window for the pushed frames\n");
      return 1;
    }
    if (admin_post(L"/admin/locator", "{\"clear\":true}") != 200) {
      printf("FAIL: the development server's admin endpoint did not answer\n");
      return 1;
    }
  }
  if (GetModuleHandleW(g_module) != NULL) {
    printf("FAIL: %ls is loaded before the first cycle\n", g_module);
    return 1;
  }
  print_counts("start", 0, (now = measure(), &now));
  for (int i = 1; i <= WARM_UP_CYCLES; ++i) {
    if (!cycle(mode, i)) return 1;
  }
  baseline = measure();
  print_counts("baseline", WARM_UP_CYCLES, &baseline);
  checkpoint = (cycles - WARM_UP_CYCLES) / 4;
  if (checkpoint == 0) checkpoint = 1;
  for (int i = WARM_UP_CYCLES + 1; i <= cycles; ++i) {
    if (!cycle(mode, i)) return 1;
    if ((i - WARM_UP_CYCLES) % checkpoint == 0 || i == cycles) {
      now = measure();
      print_counts("after", i, &now);
    }
  }
  ok &= within("the number of used TLS slots", baseline.free_tls_slots - now.free_tls_slots,
               ALLOWED_TLS_SLOTS);
  ok &= within("the number of handles", now.handles - baseline.handles, ALLOWED_HANDLES);
  ok &= within("the number of threads", now.threads - baseline.threads, ALLOWED_THREADS);
  ok &= within("committed private memory", now.private_bytes - baseline.private_bytes,
               ALLOWED_PRIVATE_BYTES);
  ok &= within("heap bytes in use", now.heap_bytes - baseline.heap_bytes, ALLOWED_HEAP_BYTES);
  if (mode == kConnectedUnload) ok &= disconnect_and_unload();
  printf("%s\n", ok ? "ok" : "FAIL");
  return ok ? 0 : 1;
}
