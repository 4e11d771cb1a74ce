/* Many host threads mixing every data export against the development server
 * for a bounded time, as a browser's tabs would.
 *
 *   soak_host SECONDS [THREADS]      (THREADS 32 unless told)
 *
 * The server is told nothing, so every call must succeed. Each thread has a
 * token and an app of its own and keeps what it uploaded; at the end every
 * unit is downloaded again and compared byte for byte. The run has phases,
 * each with fresh threads, and counts are taken between them, when no call is
 * in flight:
 *
 *   warm-up   every export, HTTP and HTTPS (the stamp, Winsock, TLS set up)
 *   http      every export over plain HTTP, until the heaps have grown to
 *             what this mix needs
 *   http      again: handles and private bytes flat
 *   https     every export over HTTPS, until the thread pool the exchanges
 *             wait on has the threads this mix keeps busy (it lets idle
 *             ones go during the plain phases)
 *   https     again: handles flat, private bytes growing per HTTPS request
 *             the server saw no faster than ...
 *   bare      ... a bare WinINet HTTPS request loop with as many threads
 *             (Wine's TLS grows by itself, and now and then fails a
 *             few handshakes: such requests are counted and allowed, see
 *             BARE_TLS_FAILURES_ALLOWED)
 *
 *   soak_host --load SECONDS THREADS library|library-http|library-https|bare|bare-pool
 *
 * compares the library with bare WinINet under the same load instead: one
 * phase of the mix (or of the bare loop) on every thread, where a call may
 * also fail with the transfer's failure result (the bare loop: its request
 * fails), which is counted, not taken for a wrong result. bare-pool is the
 * bare loop with each send made on a thread of the process's pool while its
 * thread waits, as the library makes its sends; library-http and
 * library-https make the mix over that scheme alone.
 *
 * A failure no sooner than the DLL's time-out is a late answer (see
 * LATE_PER_MILLE), not a wrong result. A watchdog prints the export each
 * thread is inside, with its call count, and ends the process with exit code
 * 3 when no call has ended for STUCK_LIMIT_MS or the run is far past its end;
 * soak_run.py takes every thread's stack first. Exit code 0 only when every
 * check held; the figures are printed. Exit code 4 when Wine's TLS broke for
 * the whole process (see the end of main). */
#include <windows.h>
#include <tlhelp32.h>
#include <wininet.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "corvel/corvel.h"
#include "host_probe.h"

#ifndef CORVEL_E2E_HTTPS_PORT
#error "CORVEL_E2E_HTTPS_PORT must be defined by the build"
#endif
#ifndef CORVEL_E2E_LATE_MS
#error "CORVEL_E2E_LATE_MS (the smaller of the DLL's connect and receive time-outs) must be defined"
#endif

#define MAX_THREADS 128
#define MAX_UNITS 4096
#define MAX_UNIT_BYTES 3000
/* Longer than the exchange deadline of any build with small time limits,
 * short enough that a stuck run is seen well before ctest's time-out. */
#define STUCK_LIMIT_MS 30000
/* A call that failed no sooner than CORVEL_E2E_LATE_MS met a server slower
 * than the DLL's time-outs (the test tree's are 2 s): the library did what it
 * promises. Such late answers are counted and shown, not taken for wrong
 * results, as long as they stay rare; more means the machine was too slow
 * for the run to show anything. Any other failure fails the run. */
#define LATE_PER_MILLE 2
#define MAX_LATE_SETS 8
/* Wine's TLS fails the bare loop's handshakes in bursts of two to four (11
 * failed requests in 7 bursts over 257 747 in one comparison), and the
 * figure the loop gives (growth per request) hardly moves for a few in a
 * hundred; more than half is the broken TLS soak_run.py runs again. */
#define BARE_TLS_FAILURES_ALLOWED(requests) ((requests) / 100 + 4)

/* What may be left over after a phase: Wine keeps a little per process,
 * never per call. */
#define ALLOWED_HANDLES 4
#define ALLOWED_HTTP_PRIVATE_BYTES (2 * 1024 * 1024)
/* The HTTPS growth per request may exceed the bare loop's by a half, and
 * by this much in all. Wine's TLS grows the process per request by itself,
 * and the comparison is rough: the bare loop's own figure moves from 17 700
 * to 23 600 bytes between runs, the library's requests carry more than the
 * bare GET (series downloads, uploads, the key's forms), and its phase runs
 * first and meets TLS sessions and heap growth the bare loop then reuses.
 * The plain-HTTP phases are the close check on the library's own memory. */
#define ALLOWED_HTTPS_EXTRA_BYTES (2 * 1024 * 1024)

enum Transport { kMixed, kHttpOnly, kHttpsOnly };

static const char* const kExportNames[] = {
    "(between calls)",       "IncrementDataUploadW", "IncrementDataGetW",
    "IncrementEnableApp",    "IncrementGetAppStat",  "IncrementEnableApp2",
    "IncrementGetAppStat2",  "IncrementSetAppString", "IncrementGetAppString",
    "GetUserKey",            "AllocNetSessionData",  "FreeNetSessionData",
    "FreeNetSvReturnInfo",   "FreeNetAppStatus",     "bare WinINet request",
    "(done)"};
enum {
  kIdle, kUpload, kGet, kEnable, kGetStat, kEnable2, kGetStat2, kSetString, kGetString,
  kUserKey, kAlloc, kFree, kFreeInfo, kFreeStatus, kBare, kDone, kExportCount
};

typedef struct Worker {
  int index;
  volatile DWORD thread_id;  /* of the phase's thread, for the stacks */
  wchar_t token[32];
  wchar_t app[32];
  volatile LONG inside;  /* an index into kExportNames */
  volatile LONG calls;   /* calls ended, all phases */
  LONG https_calls;      /* requests over HTTPS in the current phase */
  int units;             /* uploaded so far: unit n's bytes come from unit_bytes */
  int sequence;          /* picks the next operation */
  int failed;
  int late;              /* calls that failed after the time-out (see LATE_PER_MILLE) */
  int upload_unsure;     /* a late upload may have been stored, now or later */
  int late_switches[MAX_LATE_SETS];  /* statuses of late switch sets, which may land later */
  int late_switch_count;
  int late_strings[MAX_LATE_SETS];   /* sequences of late string sets, likewise */
  int late_string_count;
  char key[512];         /* the first key handed out; every later one must match */
} Worker;

static Worker g_workers[MAX_THREADS];
static int g_threads = 32;
static enum Transport g_transport;
static ULONGLONG g_phase_end;
static volatile LONG g_failures;
static volatile LONG g_late;
static volatile LONG g_late_kept;  /* late uploads the server kept */
static volatile LONG g_bare_requests;
/* Requests of the bare loop that Wine's TLS failed: the platform's own
 * failures, shown and allowed as rarely as late answers. */
static volatile LONG g_bare_tls_failures;
/* The load comparison: transfer failures are counted, not failures. */
static int g_load;
static volatile LONG g_transfer_failures;
/* 0 once the server's count of requests disagreed with the host's. */
static int g_counts_agree = 1;
static ULONGLONG g_run_end;
/* What the main thread is doing, for the watchdog's report. */
static const char* volatile g_main_step = "starting";

static void fail(Worker* w, const char* what, long long got) {
  InterlockedIncrement(&g_failures);
  ++w->failed;
  printf("FAIL thread %d: %s (%lld)\n", w->index, what, got);
  fflush(stdout);
}

/* A call that gave `result` (not success) after starting at `started`:
 * late (1) or failed. */
static int failed_call(Worker* w, const char* what, long long result, ULONGLONG started) {
  const ULONGLONG took = GetTickCount64() - started;
  if (g_load && result == CORVEL_ERR_TRANSFER) {
    /* Like a late answer, it may have been carried out. */
    InterlockedIncrement(&g_transfer_failures);
    return 1;
  }
  if (took >= CORVEL_E2E_LATE_MS) {
    InterlockedIncrement(&g_late);
    ++w->late;
    printf("late thread %d: %s (%lld) after %llu ms\n", w->index, what, result, took);
    fflush(stdout);
    return 1;
  }
  fail(w, what, result);
  return 0;
}

static void remember(int* list, int* count, int value) {
  list[*count % MAX_LATE_SETS] = value;
  ++*count;
}

static int among(const int* list, int count, int value) {
  for (int i = 0; i < count && i < MAX_LATE_SETS; ++i) {
    if (list[i] == value) return 1;
  }
  return 0;
}

/* Unit n of a thread: a size from 1 to MAX_UNIT_BYTES - 1 and bytes that
 * differ per thread and unit, zero bytes among them. Never empty: an empty
 * unit is refused (see try_empty_upload), and which thread reaches one would
 * depend on how many calls the machine manages. */
static int unit_bytes(int thread, int n, unsigned char* out) {
  unsigned seed = (unsigned)(thread * 7919 + n * 104729 + 1);
  const int size = 1 + (int)((seed * 2654435761u) % (MAX_UNIT_BYTES - 1));
  for (int i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = (unsigned char)(seed >> 24);
  }
  return size;
}

static int use_https(Worker* w) {
  switch (g_transport) {
    case kHttpOnly: return 0;
    case kHttpsOnly: return 1;
    default: return (w->sequence / 7) % 2;
  }
}

static void enter(Worker* w, int export_index) { InterlockedExchange(&w->inside, export_index); }
static void leave(Worker* w) {
  InterlockedExchange(&w->inside, kIdle);
  InterlockedIncrement(&w->calls);
}

/* An empty unit is refused before anything is sent, and the series stays
 * as it was (the next download checks the count). */
static void try_empty_upload(Worker* w, int https) {
  NetSessionData* unit;
  NetSvReturnInfo* info = NULL;
  int32_t result;
  enter(w, kAlloc);
  unit = AllocNetSessionData(0);
  leave(w);
  if (unit == NULL) {
    fail(w, "AllocNetSessionData(0) gave nothing", 0);
    return;
  }
  swprintf(unit->version, CORVEL_TEXT_CHARS, L"soak.empty");
  enter(w, kUpload);
  result = IncrementDataUploadW(w->app, w->token, https, unit, &info);
  leave(w);
  if (result != CORVEL_ERR_NO_DATA) fail(w, "IncrementDataUploadW of an empty unit gave other than -6", result);
  if (info != NULL) {
    fail(w, "IncrementDataUploadW of an empty unit gave an answer", 0);
    FreeNetSvReturnInfo(info);
  }
  enter(w, kFree);
  FreeNetSessionData(unit, 1);
  leave(w);
}

static void do_upload(Worker* w, int https) {
  static __thread unsigned char bytes[MAX_UNIT_BYTES];
  NetSessionData* unit;
  NetSvReturnInfo* info = NULL;
  int size;
  int32_t result;
  ULONGLONG started;
  if (w->units >= MAX_UNITS || w->upload_unsure) return;
  size = unit_bytes(w->index, w->units, bytes);
  enter(w, kAlloc);
  unit = AllocNetSessionData(size);
  leave(w);
  if (unit == NULL) {
    fail(w, "AllocNetSessionData gave nothing", size);
    return;
  }
  if (size > 0) memcpy(unit->data, bytes, (size_t)size);
  unit->fullData = 0;
  swprintf(unit->version, CORVEL_TEXT_CHARS, L"soak.%d", w->units);
  enter(w, kUpload);
  started = GetTickCount64();
  result = IncrementDataUploadW(w->app, w->token, https, unit, &info);
  w->https_calls += https;
  leave(w);
  if (result == CORVEL_OK) {
    ++w->units;
  } else if (failed_call(w, "IncrementDataUploadW", result, started)) {
    /* The server may carry it out any time after the client gave up on it:
     * no more uploads until a download shows it kept. */
    w->upload_unsure = 1;
  }
  enter(w, kFreeInfo);
  if (info != NULL) FreeNetSvReturnInfo(info);
  leave(w);
  enter(w, kFree);
  FreeNetSessionData(unit, 1);
  leave(w);
}

/* Downloads the thread's whole series; with check_all every unit's bytes
 * are compared, otherwise the count and the last unit. 1 when the answer
 * came late. */
static int do_download(Worker* w, int https, int check_all) {
  static __thread unsigned char bytes[MAX_UNIT_BYTES];
  NetSessionData* records = NULL;
  NetSvReturnInfo* info = NULL;
  int32_t count = -1;
  int32_t result;
  ULONGLONG started;
  int late = 0;
  enter(w, kGet);
  started = GetTickCount64();
  result = IncrementDataGetW(w->app, w->token, https, NULL, NULL, &records, &count, &info);
  w->https_calls += https;
  leave(w);
  /* After a late upload the series has that unit or not (yet); kept, it
   * must be the unit sent. */
  if (result == CORVEL_OK && w->upload_unsure && count == w->units + 1) {
    const int size = unit_bytes(w->index, w->units, bytes);
    if (records[w->units].dataLength != size ||
        (size > 0 && memcmp(records[w->units].data, bytes, (size_t)size) != 0)) {
      fail(w, "the unit of a late upload was kept, but differs: unit", w->units);
    }
    InterlockedIncrement(&g_late_kept);
    ++w->units;
    w->upload_unsure = 0;
  }
  if (w->units == 0 ? (result != CORVEL_OK && result != CORVEL_ERR_NO_DATA) : result != CORVEL_OK) {
    late = failed_call(w, "IncrementDataGetW", result, started);
  } else if (result == CORVEL_OK && count != w->units) {
    char what[96];
    snprintf(what, sizeof what, "IncrementDataGetW gave a count other than the %d units uploaded%s", w->units,
             w->upload_unsure ? " (one more late)" : "");
    fail(w, what, count);
  } else if (result == CORVEL_OK) {
    for (int n = check_all || count == 0 ? 0 : count - 1; n < count; ++n) {
      const int size = unit_bytes(w->index, n, bytes);
      if (records[n].dataLength != size ||
          (size > 0 && memcmp(records[n].data, bytes, (size_t)size) != 0)) {
        fail(w, "a downloaded unit differs from the one uploaded: unit", n);
        break;
      }
    }
  }
  enter(w, kFree);
  if (records != NULL) FreeNetSessionData(records, count);
  leave(w);
  enter(w, kFreeInfo);
  if (info != NULL) FreeNetSvReturnInfo(info);
  leave(w);
  return late;
}

static void do_switches(Worker* w, int https, int second_form) {
  const int status = 1 + w->sequence % 50;
  int32_t result;
  int32_t count = -1;
  int found = -1;
  ULONGLONG started;
  enter(w, second_form ? kEnable2 : kEnable);
  started = GetTickCount64();
  result = second_form ? IncrementEnableApp2(w->app, w->token, status, (CorvelBool)https)
                       : IncrementEnableApp(w->app, w->token, (CorvelBool)(status % 2), (CorvelBool)https);
  w->https_calls += https;
  leave(w);
  if (result != CORVEL_OK) {
    if (failed_call(w, second_form ? "IncrementEnableApp2" : "IncrementEnableApp", result, started)) {
      remember(w->late_switches, &w->late_switch_count, second_form ? status : status % 2);
    }
    return;
  }
  if (second_form) {
    NetAppStatus2* list = NULL;
    enter(w, kGetStat2);
    started = GetTickCount64();
    result = IncrementGetAppStat2(w->app, w->token, &list, &count, (CorvelBool)https);
    w->https_calls += https;
    leave(w);
    for (int i = 0; result == CORVEL_OK && i < count; ++i) {
      if (wcscmp(list[i].name, w->app) == 0) found = list[i].status;
    }
    if (result != CORVEL_OK) failed_call(w, "IncrementGetAppStat2", result, started);
    else if (found != status && !among(w->late_switches, w->late_switch_count, found)) {
      fail(w, "IncrementGetAppStat2 lost the status set: got", found);
    }
    enter(w, kFreeStatus);
    FreeNetAppStatus2(list);
    leave(w);
  } else {
    NetAppStatus* list = NULL;
    int late_enabled = 0;
    enter(w, kGetStat);
    started = GetTickCount64();
    result = IncrementGetAppStat(w->app, w->token, &list, &count, (CorvelBool)https);
    w->https_calls += https;
    leave(w);
    for (int i = 0; result == CORVEL_OK && i < count; ++i) {
      if (wcscmp(list[i].name, w->app) == 0) found = list[i].enabled;
    }
    /* Only the status's being zero or not shows here. */
    for (int i = 0; i < w->late_switch_count && i < MAX_LATE_SETS; ++i) {
      if ((w->late_switches[i] != 0) == (found != 0)) late_enabled = 1;
    }
    if (result != CORVEL_OK) failed_call(w, "IncrementGetAppStat", result, started);
    else if (found != status % 2 && !late_enabled) {
      fail(w, "IncrementGetAppStat lost the switch set: got", found);
    }
    enter(w, kFreeStatus);
    FreeNetAppStatus(list);
    leave(w);
  }
}

static void do_strings(Worker* w, int https) {
  wchar_t value[32];
  NetAppString* list = NULL;
  int32_t count = -1;
  int32_t result;
  int found = 0;
  int late_found = 0;
  ULONGLONG started;
  swprintf(value, 32, L"v%d", w->sequence);
  enter(w, kSetString);
  started = GetTickCount64();
  result = IncrementSetAppString(w->app, w->token, value, L"fingerprint", (CorvelBool)https);
  w->https_calls += https;
  leave(w);
  if (result != CORVEL_OK) {
    if (failed_call(w, "IncrementSetAppString", result, started)) {
      remember(w->late_strings, &w->late_string_count, w->sequence);
    }
    return;
  }
  enter(w, kGetString);
  started = GetTickCount64();
  result = IncrementGetAppString(w->app, w->token, &list, &count, (CorvelBool)https);
  w->https_calls += https;
  leave(w);
  for (int i = 0; result == CORVEL_OK && i < count; ++i) {
    if (wcscmp(list[i].name, w->app) != 0) continue;
    if (wcscmp(list[i].value, value) == 0) found = 1;
    else if (list[i].value[0] == L'v' && among(w->late_strings, w->late_string_count, _wtoi(list[i].value + 1))) {
      late_found = 1;
    }
  }
  if (result != CORVEL_OK) failed_call(w, "IncrementGetAppString", result, started);
  else if (!found && !late_found) fail(w, "IncrementGetAppString lost the string set; strings", count);
  enter(w, kFreeStatus);
  FreeNetAppStatus3(list);
  leave(w);
}

static void do_user_key(Worker* w) {
  char key[sizeof w->key];
  int32_t result;
  ULONGLONG started;
  enter(w, kUserKey);
  started = GetTickCount64();
  result = GetUserKey(w->token, key, (int32_t)sizeof key);
  leave(w);
  if (result != CORVEL_KEY_WRITTEN) {
    failed_call(w, "GetUserKey", result, started);
  } else if (w->key[0] == '\0') {
    memcpy(w->key, key, sizeof key);
  } else if (strcmp(w->key, key) != 0) {
    /* The protected text may differ per call; its length may not. */
    if (strlen(w->key) != strlen(key)) fail(w, "GetUserKey changed the key's length", (long long)strlen(key));
  }
}

static DWORD WINAPI mix(void* argument) {
  Worker* w = (Worker*)argument;
  w->thread_id = GetCurrentThreadId();
  while (GetTickCount64() < g_phase_end) {
    const int https = use_https(w);
    switch (w->sequence % 7) {
      case 0: do_upload(w, https); break;
      case 1: do_download(w, https, 0); break;
      case 2: do_switches(w, https, 0); break;
      case 3: do_switches(w, https, 1); break;
      case 4: do_strings(w, https); break;
      case 5:
        /* Now and then an empty unit, from a thread's first pass on. */
        if (w->sequence % 70 == 5) try_empty_upload(w, https);
        do_upload(w, https);
        break;
      default:
        /* The key always goes over HTTPS, so the plain phases leave it out. */
        if (g_transport == kHttpOnly) {
          do_download(w, 0, 0);
        } else {
          do_user_key(w);
          ++w->https_calls;
        }
        break;
    }
    ++w->sequence;
  }
  InterlockedExchange(&w->inside, kDone);
  return 0;
}

/* The same number of threads, each a loop of bare WinINet HTTPS requests
 * (a whole chain per request, as the library makes one), answer read. */
/* The send of the bare loop's "pool" form: on a thread of the process's
 * pool, as the library makes it, the caller waiting for it. */
typedef struct PoolSend {
  HINTERNET request;
  HANDLE done;
  BOOL ok;
  DWORD error;
} PoolSend;

static void CALLBACK pool_send(PTP_CALLBACK_INSTANCE instance, void* argument) {
  PoolSend* send = (PoolSend*)argument;
  (void)instance;
  send->ok = HttpSendRequestW(send->request, NULL, 0, NULL, 0);
  send->error = GetLastError();
  SetEvent(send->done);
}

static int g_bare_sends_on_pool;

static BOOL bare_send(HINTERNET request) {
  PoolSend send;
  if (!g_bare_sends_on_pool) return HttpSendRequestW(request, NULL, 0, NULL, 0);
  send.request = request;
  send.done = CreateEventW(NULL, TRUE, FALSE, NULL);
  send.ok = FALSE;
  send.error = 0;
  if (send.done == NULL || !TrySubmitThreadpoolCallback(pool_send, &send, NULL)) {
    if (send.done != NULL) CloseHandle(send.done);
    return FALSE;
  }
  WaitForSingleObject(send.done, INFINITE);
  CloseHandle(send.done);
  SetLastError(send.error);
  return send.ok;
}

static DWORD WINAPI bare(void* argument) {
  Worker* w = (Worker*)argument;
  w->thread_id = GetCurrentThreadId();
  while (GetTickCount64() < g_phase_end) {
    HINTERNET root, connection, request;
    char chunk[4096];
    DWORD got = 0;
    enter(w, kBare);
    root = InternetOpenW(L"corvel-soak", INTERNET_OPEN_TYPE_DIRECT, NULL, NULL, 0);
    connection = root ? InternetConnectW(root, L"localhost", CORVEL_E2E_HTTPS_PORT, NULL, NULL,
                                         INTERNET_SERVICE_HTTP, 0, 0)
                      : NULL;
    request = connection ? HttpOpenRequestW(connection, L"GET", L"/api.php", L"HTTP/1.1", NULL, NULL,
                                            INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_UI |
                                                INTERNET_FLAG_SECURE | INTERNET_FLAG_NO_CACHE_WRITE,
                                            0)
                         : NULL;
    if (request != NULL && bare_send(request)) {
      while (InternetReadFile(request, chunk, sizeof chunk, &got) && got > 0) {
      }
      InterlockedIncrement(&g_bare_requests);
    } else if (g_load) {
      InterlockedIncrement(&g_transfer_failures);
    } else {
      const DWORD error = GetLastError();
      if (error == ERROR_INTERNET_SECURITY_CHANNEL_ERROR) {
        /* Wine's TLS, with none of the library's code on the way. */
        InterlockedIncrement(&g_bare_tls_failures);
        printf("bare thread %d: Wine's TLS failed a request (%lu)\n", w->index, (unsigned long)error);
      } else {
        fail(w, "a bare WinINet HTTPS request failed", (long long)error);
      }
    }
    if (request) InternetCloseHandle(request);
    if (connection) InternetCloseHandle(connection);
    if (root) InternetCloseHandle(root);
    leave(w);
  }
  InterlockedExchange(&w->inside, kDone);
  return 0;
}

static LONG total_calls(void) {
  LONG total = 0;
  for (int i = 0; i < g_threads; ++i) total += g_workers[i].calls;
  return total;
}

static void print_threads(void) {
  for (int i = 0; i < g_threads; ++i) {
    const LONG inside = g_workers[i].inside;
    printf("  thread %2d (tid %04lx): inside %s, %ld calls ended\n", i,
           (unsigned long)g_workers[i].thread_id,
           inside >= 0 && inside < kExportCount ? kExportNames[inside] : "?",
           (long)g_workers[i].calls);
  }
  fflush(stdout);
}

/* The thread that holds the loader lock, 0 when none: a thread stuck under
 * it holds up every thread's start and end. The lock is the critical section
 * the process environment block points to (offset 0xa0 on 32-bit Windows,
 * 0x110 on 64-bit; the block itself at fs:0x30 and gs:0x60). */
static DWORD loader_lock_owner(void) {
  const BYTE* peb;
  const RTL_CRITICAL_SECTION* lock;
#if defined(__i386__)
  __asm__("movl %%fs:0x30, %0" : "=r"(peb));
  lock = *(RTL_CRITICAL_SECTION* const*)(peb + 0xa0);
#elif defined(__x86_64__)
  __asm__("movq %%gs:0x60, %0" : "=r"(peb));
  lock = *(RTL_CRITICAL_SECTION* const*)(peb + 0x110);
#else
  peb = NULL;
  lock = NULL;
#endif
  (void)peb;
  return lock != NULL ? (DWORD)(ULONG_PTR)lock->OwningThread : 0;
}

static DWORD g_main_thread_id;

#if defined(__i386__)
/* The lower-case name a module's export directory gives it, without its
 * extension ("corvel", "wininet"), read from the image itself: asking the
 * loader would wait for its lock, which a stuck thread may hold. */
static void module_name(const BYTE* base, char* name, size_t size) {
  const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
  const IMAGE_NT_HEADERS* nt;
  const IMAGE_DATA_DIRECTORY* exports;
  const char* text = "?";
  size_t i;
  if (base == (const BYTE*)GetModuleHandleW(NULL)) {
    text = "soak_host";
  } else if (dos->e_magic == IMAGE_DOS_SIGNATURE) {
    nt = (const IMAGE_NT_HEADERS*)(base + dos->e_lfanew);
    exports = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (nt->Signature == IMAGE_NT_SIGNATURE && exports->VirtualAddress != 0) {
      text = (const char*)base + ((const IMAGE_EXPORT_DIRECTORY*)(base + exports->VirtualAddress))->Name;
    }
  }
  for (i = 0; i + 1 < size && text[i] != '\0' && text[i] != '.'; ++i) {
    name[i] = (char)(text[i] >= 'A' && text[i] <= 'Z' ? text[i] - 'A' + 'a' : text[i]);
  }
  name[i] = '\0';
}

/* Every thread's frames, walked along the frame pointers from outside, in
 * the form winedbg prints (soak_run.py resolves the library's and the
 * host's frames to lines). winedbg cannot attach while a thread holds the
 * loader lock, which is when these matter most. Each thread is suspended
 * only while its frames are copied, so that nothing it holds is waited for
 * here. */
static void print_every_thread_frames(void) {
  THREADENTRY32 entry;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    DWORD frames[48];
    int count = 0;
    CONTEXT context;
    HANDLE thread;
    if (entry.th32OwnerProcessID != GetCurrentProcessId() || entry.th32ThreadID == GetCurrentThreadId()) continue;
    thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, entry.th32ThreadID);
    if (thread == NULL) continue;
    if (SuspendThread(thread) != (DWORD)-1) {
      context.ContextFlags = CONTEXT_CONTROL;
      if (GetThreadContext(thread, &context)) {
        DWORD ebp = context.Ebp;
        frames[count++] = context.Eip;
        while (count < 48) {
          MEMORY_BASIC_INFORMATION region;
          const DWORD* link = (const DWORD*)(ULONG_PTR)ebp;
          if (ebp == 0 || VirtualQuery(link, &region, sizeof region) != sizeof region ||
              region.State != MEM_COMMIT || (region.Protect & (PAGE_READWRITE | PAGE_READONLY)) == 0 ||
              (const BYTE*)(link + 2) > (const BYTE*)region.BaseAddress + region.RegionSize) {
            break;
          }
          if (link[1] == 0) break;
          frames[count++] = link[1];
          if (link[0] <= ebp) break;
          ebp = link[0];
        }
      }
      ResumeThread(thread);
    }
    CloseHandle(thread);
    printf("Backtracing for thread %04lx in process %04lx (the host's walk of its frame pointers):\n",
           (unsigned long)entry.th32ThreadID, (unsigned long)GetCurrentProcessId());
    for (int i = 0; i < count; ++i) {
      MEMORY_BASIC_INFORMATION region;
      char name[32] = "?";
      DWORD base = 0;
      if (VirtualQuery((const void*)(ULONG_PTR)frames[i], &region, sizeof region) == sizeof region &&
          region.Type == MEM_IMAGE) {
        base = (DWORD)(ULONG_PTR)region.AllocationBase;
        module_name((const BYTE*)region.AllocationBase, name, sizeof name);
      }
      printf("  %d 0x%08lx in %s (+0x%lx)\n", i, (unsigned long)frames[i], name,
             (unsigned long)(frames[i] - base));
    }
  }
  CloseHandle(snapshot);
  printf("(end of the host's walk)\n");
  fflush(stdout);
}
#else
/* x64 code keeps no frame-pointer chain to walk from outside; winedbg's
 * backtraces (soak_run.py) are all a stuck 64-bit host shows. */
static void print_every_thread_frames(void) {}
#endif

static DWORD WINAPI watchdog(void* unused) {
  LONG last = -1;
  ULONGLONG last_change = GetTickCount64();
  (void)unused;
  for (;;) {
    const LONG now_calls = total_calls();
    const ULONGLONG now = GetTickCount64();
    Sleep(500);
    if (now_calls != last) {
      last = now_calls;
      last_change = now;
    }
    if (now - last_change > STUCK_LIMIT_MS || now > g_run_end) {
      const char* hold = getenv("CORVEL_SOAK_HOLD_SECONDS");
      printf("FAIL: %s; where each thread is:\n",
             now > g_run_end ? "the run is far past its end" : "no call has ended for 30 s");
      printf("  main thread (tid %04lx): %s\n", (unsigned long)g_main_thread_id, g_main_step);
      print_threads();
      printf("  loader lock held by tid %04lx\n", (unsigned long)loader_lock_owner());
      print_every_thread_frames();
      /* tests/e2e/soak_run.py takes every thread's stack from outside on
       * this line, and ends the process itself. */
      printf("stuck process %04lx\n", (unsigned long)GetCurrentProcessId());
      fflush(stdout);
      if (hold != NULL) Sleep((DWORD)atoi(hold) * 1000);
      /* Not ExitProcess: a thread stuck under the loader lock would hold it
       * up at the library's detach. */
      TerminateProcess(GetCurrentProcess(), 3);
      return 3;
    }
  }
}

typedef struct Counts {
  int handles;
  int threads;
  long long private_bytes;
} Counts;

/* The process's threads, the host's own among them. */
static int thread_count(void) {
  THREADENTRY32 entry;
  int count = 0;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

/* Committed private memory less what Wine allocates per thread: its whole
 * stack, committed at once (about 2 MiB), and the block its environment
 * block is in. The thread pool the exchanges wait on grows and shrinks with
 * the load (and lets idle threads go during the bare phase), so those would
 * come and go with it; the threads themselves are counted (and their handles
 * checked) apart. */
typedef LONG(NTAPI* QueryThread)(HANDLE, int, void*, ULONG, ULONG*);
typedef struct ThreadBasics {
  LONG exit_status;
  BYTE* teb;
  void* process_id;
  void* thread_id;
  ULONG_PTR affinity;
  LONG priority;
  LONG base_priority;
} ThreadBasics;
#define MAX_STACKS 2048
/* Where a thread's stack reservation begins, in its thread environment block. */
#if defined(_WIN64)
#define TEB_DEALLOCATION_STACK 0x1478
#else
#define TEB_DEALLOCATION_STACK 0xe0c
#endif

static long long private_bytes_less_stacks(void) {
  static QueryThread query;
  const void* stacks[MAX_STACKS];
  int stack_count = 0;
  THREADENTRY32 entry;
  long long total = 0;
  const char* address = NULL;
  MEMORY_BASIC_INFORMATION region;
  HANDLE snapshot;
  if (query == NULL) query = (QueryThread)(void*)GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread");
  snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (query == NULL || snapshot == INVALID_HANDLE_VALUE) return private_bytes();
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more && stack_count + 2 <= MAX_STACKS;
       more = Thread32Next(snapshot, &entry)) {
    ThreadBasics basics;
    HANDLE thread;
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
    if (thread == NULL) continue;
    if (query(thread, 0 /* ThreadBasicInformation */, &basics, sizeof basics, NULL) == 0 && basics.teb != NULL &&
        VirtualQuery(basics.teb, &region, sizeof region) == sizeof region) {
      stacks[stack_count++] = *(void* const*)(basics.teb + TEB_DEALLOCATION_STACK);
      stacks[stack_count++] = region.AllocationBase;
    }
    CloseHandle(thread);
  }
  CloseHandle(snapshot);
  while (VirtualQuery(address, &region, sizeof region) == sizeof region) {
    int stack = 0;
    for (int i = 0; i < stack_count && !stack; ++i) stack = region.AllocationBase == stacks[i];
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE && !stack) total += region.RegionSize;
    address = (const char*)region.BaseAddress + region.RegionSize;
    if ((ULONG_PTR)address < (ULONG_PTR)region.BaseAddress) break;
  }
  return total;
}

static Counts measure(void) {
  Counts counts;
  counts.handles = open_handles();
  counts.threads = thread_count();
  counts.private_bytes = private_bytes_less_stacks();
  return counts;
}

/* After a late answer the exchange's waiting call stays inside WinINet, with
 * its handles, until WinINet lets go of it: the counts are taken once the
 * handles are back to what the phase began with (give or take what a phase
 * may leave), or after 10 s. */
static Counts measure_settled(int handles_before) {
  const ULONGLONG until = GetTickCount64() + 10000;
  while (GetTickCount64() < until && open_handles() > handles_before + ALLOWED_HANDLES) Sleep(250);
  return measure();
}

/* The threads of the process before any phase: the host's own and Wine's;
 * the timer queue's thread comes with the first deadline, and stays. */
static int g_idle_threads;

/* The thread pool the exchanges wait on keeps idle threads a few seconds,
 * and each costs Wine about 3 MiB: the counts are taken once the pool has
 * let them go (Wine's waits 5 s; at most 15 s), so that every phase is
 * measured alike. */
static void wait_for_idle_pool(void) {
  const ULONGLONG until = GetTickCount64() + 15000;
  while (GetTickCount64() < until && thread_count() > g_idle_threads + 1) Sleep(250);
}

/* How many HTTPS requests the development server has logged so far, or -1
 * when it cannot say. One export call may make more than one request (the
 * user key makes two), so growth is compared per request the server saw. */
static long long server_https_requests(void) {
  char answer[8192];
  const char* https;
  if (admin_get(L"/admin/log?limit=0", answer, sizeof answer) != 200) return -1;
  https = strstr(answer, "\"https\":");
  return https != NULL ? strtoll(https + strlen("\"https\":"), NULL, 10) : -1;
}

/* Runs one phase on fresh threads; returns the requests the server saw
 * over HTTPS in it (-1 when it could not say). */
static long long run_phase(const char* name, LPTHREAD_START_ROUTINE body, enum Transport transport,
                           DWORD ms, Counts* after) {
  HANDLE threads[MAX_THREADS];
  const LONG calls_before = total_calls();
  const LONG bare_before = g_bare_requests;
  const LONG late_before = g_late;
  const int handles_before = open_handles();
  const long long server_before = server_https_requests();
  long long https = 0;
  g_transport = transport;
  g_phase_end = GetTickCount64() + ms;
  for (int i = 0; i < g_threads; ++i) {
    g_workers[i].https_calls = 0;
    g_workers[i].inside = kIdle;
    threads[i] = CreateThread(NULL, 0, body, &g_workers[i], 0, NULL);
    if (threads[i] == NULL) {
      printf("FAIL: CreateThread failed with %lu\n", (unsigned long)GetLastError());
      ExitProcess(1);
    }
  }
  g_main_step = "waiting for the phase's threads to end";
  for (int i = 0; i < g_threads; ++i) {
    WaitForSingleObject(threads[i], INFINITE);
    CloseHandle(threads[i]);
    https += g_workers[i].https_calls;
  }
  if (body == bare) https = g_bare_requests - bare_before;
  {
    const long long server_after = server_https_requests();
    const long long seen = server_before >= 0 && server_after >= 0 ? server_after - server_before : -1;
    if (body == bare && seen != https) {
      printf("FAIL: the bare loop made %lld HTTPS requests, the server saw %lld\n", https, seen);
      g_counts_agree = 0;
    }
    https = seen;
  }
  g_main_step = "waiting for the thread pool to let its idle threads go";
  wait_for_idle_pool();
  g_main_step = "counting handles and private bytes";
  *after = g_late != late_before ? measure_settled(handles_before) : measure();
  g_main_step = "between phases";
  printf("%-8s %6ld calls (%lld HTTPS requests), handles %d, threads %d, private %lld KiB\n", name,
         (long)(total_calls() - calls_before), https, after->handles, after->threads,
         after->private_bytes / 1024);
  fflush(stdout);
  return https;
}

static int within(const char* what, long long grown, long long allowed) {
  printf("%s grew by %lld (allowed %lld)\n", what, grown, allowed);
  if (grown <= allowed) return 1;
  printf("FAIL: %s grew too much\n", what);
  return 0;
}

/* One phase of the mix or of the bare loop on every thread, with the
 * outcomes counted. */
static int load(int seconds, const char* side) {
  Counts after;
  /* library-http and library-https: the mix over one scheme alone, which
   * tells a fault of the TLS layer from one of the library's own path. */
  const int library = strncmp(side, "library", 7) == 0;
  const enum Transport transport = strcmp(side, "library-http") == 0    ? kHttpOnly
                                   : strcmp(side, "library-https") == 0 ? kHttpsOnly
                                                                         : kMixed;
  LONG calls;
  /* bare-pool: the bare loop with each send on the pool, as the library's */
  g_bare_sends_on_pool = strcmp(side, "bare-pool") == 0;
  if (strcmp(side, "library") != 0 && strcmp(side, "library-http") != 0 &&
      strcmp(side, "library-https") != 0 && strcmp(side, "bare") != 0 && !g_bare_sends_on_pool) {
    printf("usage: soak_host --load SECONDS THREADS library|library-http|library-https|bare|bare-pool\n");
    return 2;
  }
  long long https;
  g_load = 1;
  https = run_phase("load", library ? mix : bare, library ? transport : kMixed,
                    (DWORD)seconds * 1000, &after);
  calls = library ? total_calls() : g_bare_requests + g_transfer_failures;
  printf("load %s: %d threads, %d s, calls %ld, HTTPS requests the server saw %lld, transfer failures %ld "
         "(%.2f per mille of the calls), other results %ld\n",
         side, g_threads, seconds, (long)calls, https, (long)g_transfer_failures,
         calls > 0 ? 1000.0 * g_transfer_failures / calls : 0.0, (long)g_failures);
  return g_failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  const int load_mode = argc == 5 && strcmp(argv[1], "--load") == 0;
  int seconds;
  if (load_mode) {
    argv += 1;
    argc -= 2;
  }
  seconds = argc >= 2 ? atoi(argv[1]) : 0;
  Counts warm, http_first, http, https_first, https, bare_end;
  long long https_calls, bare_requests; /* HTTPS requests the server saw */
  DWORD ms;
  int ok = 1;
  const ULONGLONG started = GetTickCount64();
  if (argc >= 3) g_threads = atoi(argv[2]);
  if (argc < 2 || argc > 3 || seconds < 4 || g_threads < 1 || g_threads > MAX_THREADS) {
    printf("usage: soak_host SECONDS [THREADS]  (SECONDS 4 or more, THREADS 1 to %d, 32 unless told)\n",
           MAX_THREADS);
    return 2;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  ms = (DWORD)seconds * 1000;
  for (int i = 0; i < g_threads; ++i) {
    g_workers[i].index = i;
    /* A fresh token per run: the server keeps the series of earlier runs,
     * and Wine gives a later process the same id again. */
    swprintf(g_workers[i].token, 32, L"soak%lu.%llu.%d", (unsigned long)GetCurrentProcessId(),
             started % 100000000ull, i);
    swprintf(g_workers[i].app, 32, L"soak.app%d", i);
  }
  /* Far past the end: every phase with its wait for the pool, the final
   * check and the slowest call. */
  g_run_end = GetTickCount64() + ms + 6 * 15000 + 60000;
  g_main_thread_id = GetCurrentThreadId();
  g_idle_threads = thread_count() + 1; /* and the watchdog */
  CloseHandle(CreateThread(NULL, 0, watchdog, NULL, 0, NULL));

  if (load_mode) ExitProcess((UINT)load(seconds, argv[3]));
  printf("%d threads, %d s\n", g_threads, seconds);
  run_phase("warm-up", mix, kMixed, ms * 10 / 100, &warm);
  run_phase("http", mix, kHttpOnly, ms * 20 / 100, &http_first);
  run_phase("http", mix, kHttpOnly, ms * 20 / 100, &http);
  run_phase("https", mix, kHttpsOnly, ms * 10 / 100, &https_first);
  https_calls = run_phase("https", mix, kHttpsOnly, ms * 20 / 100, &https);
  bare_requests = run_phase("bare", bare, kHttpsOnly, ms * 20 / 100, &bare_end);

  /* Every unit back, byte for byte. */
  g_main_step = "reading every unit back";
  for (int i = 0; i < g_threads; ++i) {
    for (int attempt = 0; attempt < 3 && do_download(&g_workers[i], i % 2, 1); ++attempt) {
    }
  }
  {
    long long units = 0;
    for (int i = 0; i < g_threads; ++i) units += g_workers[i].units;
    printf("calls %ld, units uploaded and read back %lld, results other than asked %ld\n",
           (long)total_calls(), units, (long)g_failures);
  }

  ok &= g_failures == 0 && g_counts_agree;
  printf("late answers (a failure after the DLL's %d ms time-out) %ld, allowed %ld; late uploads the server "
         "kept %ld\n",
         CORVEL_E2E_LATE_MS, (long)g_late, (long)total_calls() * LATE_PER_MILLE / 1000, (long)g_late_kept);
  printf("bare requests Wine's TLS failed %ld, allowed %ld\n", (long)g_bare_tls_failures,
         (long)BARE_TLS_FAILURES_ALLOWED(g_bare_requests));
  if (g_bare_tls_failures > BARE_TLS_FAILURES_ALLOWED(g_bare_requests)) {
    printf("FAIL: Wine's TLS failed too many of the bare loop's requests for its figures to mean anything\n");
    ok = 0;
  }
  if (g_late > (LONG)((long long)total_calls() * LATE_PER_MILLE / 1000)) {
    printf("FAIL: too many late answers: the server was too slow for this run to show anything\n");
    ok = 0;
  }
  ok &= within("handles over the http phases", http.handles - warm.handles, ALLOWED_HANDLES);
  ok &= within("handles over the second https phase", https.handles - https_first.handles, ALLOWED_HANDLES);
  /* Against the most that was committed before: Wine's heaps give back
   * freed pages now and then and take them again later, by megabytes, which
   * is no growth; a leak grows past every earlier peak. */
  ok &= within("private bytes over the second http phase",
               http.private_bytes - (warm.private_bytes > http_first.private_bytes ? warm.private_bytes
                                                                                   : http_first.private_bytes),
               ALLOWED_HTTP_PRIVATE_BYTES);
  if (https_calls > 0 && bare_requests > 0) {
    const long long per_bare = (bare_end.private_bytes - https.private_bytes) / bare_requests;
    const long long per_request = (https.private_bytes - https_first.private_bytes) / https_calls;
    printf("private bytes per HTTPS request of the library %lld, per bare WinINet HTTPS request %lld\n",
           per_request, per_bare);
    ok &= within("private bytes over the second https phase", https.private_bytes - https_first.private_bytes,
                 (per_bare > 0 ? per_bare : 0) * https_calls * 3 / 2 + ALLOWED_HTTPS_EXTRA_BYTES);
  } else {
    printf("FAIL: no HTTPS request was seen (or the server could not count them)\n");
    ok = 0;
  }
  /* Wine's TLS sometimes breaks for the rest of a process: every HTTPS
   * handshake fails, the bare loop's too, which uses none of the library.
   * Such a run shows nothing about the library; soak_run.py runs the host
   * once more. */
  if (g_bare_tls_failures * 2 > g_bare_requests + g_bare_tls_failures) {
    printf("Wine's TLS broke in this process: it failed %ld of the bare loop's %ld HTTPS requests\n",
           (long)g_bare_tls_failures, (long)(g_bare_requests + g_bare_tls_failures));
    ExitProcess(4);
  }
  printf("%s\n", ok ? "ok" : "FAIL");
  ExitProcess(ok ? 0 : 1);
}
