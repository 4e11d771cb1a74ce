/* The load comparison's reference for the library's kind of traffic, in a
 * process without Corvel.dll (docs/reliability.md, "The exchange under
 * load"): THREADS threads of bare WinINet, each alternating seven plain-HTTP
 * GETs of the development server's 32 KiB console script with seven HTTPS
 * POSTs of 1 to 3 000 bytes, every request on handles of its own, for
 * SECONDS seconds.
 *
 *   bare_mix_host --load SECONDS THREADS bare-mix|bare-mix-pool
 *
 * bare-mix-pool makes each send on a thread of the process's pool while its
 * thread waits, and reads the answer on its own thread, as the library does.
 *
 * Prints the same closing line as the soak host's load mode; the watchdog
 * ends the process with exit code 3 (and "stuck process" for soak_run.py)
 * when no request has ended for 30 s. */
#include <windows.h>
#include <wininet.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_THREADS 128
#define STUCK_LIMIT_MS 30000

static volatile LONG g_requests, g_https_ok, g_failed;
static ULONGLONG g_end;
static int g_sends_on_pool;

typedef struct {
  HINTERNET request;
  void* body;
  DWORD size;
  BOOL sent;
  SRWLOCK lock;
  CONDITION_VARIABLE done_changed;
  int done;
} Send;

static void CALLBACK send_on_pool(PTP_CALLBACK_INSTANCE instance, void* context) {
  Send* send = (Send*)context;
  (void)instance;
  send->sent = HttpSendRequestW(send->request, NULL, 0, send->body, send->size);
  AcquireSRWLockExclusive(&send->lock);
  send->done = 1;
  ReleaseSRWLockExclusive(&send->lock);
  WakeConditionVariable(&send->done_changed);
}

static BOOL send_request(HINTERNET request, void* body, DWORD size) {
  Send send = {request, body, size, FALSE, SRWLOCK_INIT, CONDITION_VARIABLE_INIT, 0};
  if (!g_sends_on_pool) return HttpSendRequestW(request, NULL, 0, body, size);
  if (!TrySubmitThreadpoolCallback(send_on_pool, &send, NULL)) return FALSE;
  AcquireSRWLockExclusive(&send.lock);
  while (!send.done) SleepConditionVariableSRW(&send.done_changed, &send.lock, INFINITE, 0);
  ReleaseSRWLockExclusive(&send.lock);
  return send.sent;
}

static DWORD WINAPI loop(void* argument) {
  static char body[3000]; /* only read: its bytes do not matter */
  unsigned seed = (unsigned)(uintptr_t)argument * 2654435761u + 1u;
  for (long sequence = 0; GetTickCount64() < g_end; ++sequence) {
    const int https = (sequence / 7) % 2;
    DWORD size;
    HINTERNET root, connection, request;
    char chunk[8192];
    DWORD got = 0;
    seed = seed * 1103515245u + 12345u;
    size = 1 + (seed >> 8) % (DWORD)sizeof body;
    root = InternetOpenW(L"bare-mix", INTERNET_OPEN_TYPE_PRECONFIG, NULL, NULL, 0);
    connection = root ? InternetConnectW(root, L"localhost",
                                         https ? CORVEL_E2E_HTTPS_PORT : CORVEL_E2E_HTTP_PORT, NULL,
                                         NULL, INTERNET_SERVICE_HTTP, 0, 0)
                      : NULL;
    request = connection
                  ? HttpOpenRequestW(connection, https ? L"POST" : L"GET",
                                     https ? L"/api.php?a=data&m=dataUpload" : L"/console/console.js",
                                     L"HTTP/1.0", NULL, NULL,
                                     INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_UI |
                                         INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_COOKIES |
                                         (https ? INTERNET_FLAG_SECURE : 0),
                                     0)
                  : NULL;
    if (request != NULL && send_request(request, https ? body : NULL, https ? size : 0)) {
      while (InternetReadFile(request, chunk, sizeof chunk, &got) && got > 0) {
      }
      if (https) InterlockedIncrement(&g_https_ok);
    } else {
      InterlockedIncrement(&g_failed);
    }
    if (request != NULL) InternetCloseHandle(request);
    if (connection != NULL) InternetCloseHandle(connection);
    if (root != NULL) InternetCloseHandle(root);
    InterlockedIncrement(&g_requests);
  }
  return 0;
}

int main(int argc, char** argv) {
  HANDLE threads[MAX_THREADS];
  int seconds, count;
  LONG last = -1;
  ULONGLONG last_change;
  setvbuf(stdout, NULL, _IOLBF, 0);
  g_sends_on_pool = argc == 5 && strcmp(argv[4], "bare-mix-pool") == 0;
  if (argc != 5 || strcmp(argv[1], "--load") != 0 ||
      (strcmp(argv[4], "bare-mix") != 0 && !g_sends_on_pool) ||
      (seconds = atoi(argv[2])) < 1 || (count = atoi(argv[3])) < 1 || count > MAX_THREADS) {
    printf("usage: bare_mix_host --load SECONDS THREADS bare-mix|bare-mix-pool  (THREADS 1 to %d)\n",
           MAX_THREADS);
    return 2;
  }
  g_end = GetTickCount64() + (ULONGLONG)seconds * 1000;
  for (int i = 0; i < count; ++i) {
    threads[i] = CreateThread(NULL, 0, loop, (void*)(uintptr_t)(i + 1), 0, NULL);
    if (threads[i] == NULL) {
      printf("FAIL: CreateThread failed with %lu\n", (unsigned long)GetLastError());
      return 1;
    }
  }
  last_change = GetTickCount64();
  while (WaitForMultipleObjects((DWORD)count, threads, TRUE, 500) == WAIT_TIMEOUT) {
    if (g_requests != last) {
      last = g_requests;
      last_change = GetTickCount64();
    } else if (GetTickCount64() - last_change > STUCK_LIMIT_MS) {
      printf("FAIL: no request has ended for %d s\nstuck process %04lx\n", STUCK_LIMIT_MS / 1000,
             (unsigned long)GetCurrentProcessId());
      TerminateProcess(GetCurrentProcess(), 3);
    }
  }
  printf("load %s: %d threads, %d s, calls %ld, HTTPS requests answered %ld, "
         "transfer failures %ld (%.2f per mille of the calls), other results 0\n",
         argv[4], count, seconds, (long)g_requests, (long)g_https_ok, (long)g_failed,
         g_requests > 0 ? 1000.0 * g_failed / g_requests : 0.0);
  ExitProcess(0);
}
