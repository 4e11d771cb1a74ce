#include "host_probe.h"

#include <wininet.h>

#include <string.h>

void pump_for(DWORD ms) {
  const ULONGLONG deadline = GetTickCount64() + ms;
  for (;;) {
    MSG message;
    ULONGLONG now;
    while (PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    now = GetTickCount64();
    if (now >= deadline) return;
    MsgWaitForMultipleObjects(0, NULL, FALSE, (DWORD)(deadline - now), QS_ALLINPUT);
  }
}

/* One request to the admin endpoint; the answer's body, cut to fit and
 * terminated, goes to `answer` when it is not null. */
static DWORD admin_request(const wchar_t* verb, const wchar_t* path, const wchar_t* headers,
                           const char* body, char* answer, DWORD answer_size) {
  DWORD status = 0;
  DWORD size = sizeof status;
  DWORD length = 0;
  HINTERNET root = InternetOpenW(L"corvel-e2e", INTERNET_OPEN_TYPE_DIRECT, NULL, NULL, 0);
  HINTERNET connection = root ? InternetConnectW(root, L"localhost", CORVEL_E2E_HTTP_PORT, NULL,
                                                 NULL, INTERNET_SERVICE_HTTP, 0, 0)
                              : NULL;
  HINTERNET request = connection ? HttpOpenRequestW(connection, verb, path, L"HTTP/1.0", NULL,
                                                    NULL, INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_UI,
                                                    0)
                                 : NULL;
  if (request != NULL &&
      HttpSendRequestW(request, headers, headers != NULL ? (DWORD)-1 : 0, (void*)body,
                       body != NULL ? (DWORD)strlen(body) : 0) &&
      HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size,
                     NULL)) {
    char chunk[1024];
    DWORD got = 0;
    while (InternetReadFile(request, chunk, sizeof chunk, &got) && got > 0) {
      if (answer != NULL && length < answer_size - 1) {
        const DWORD kept = got < answer_size - 1 - length ? got : answer_size - 1 - length;
        memcpy(answer + length, chunk, kept);
        length += kept;
      }
    }
  }
  if (answer != NULL) answer[length] = 0;
  if (request) InternetCloseHandle(request);
  if (connection) InternetCloseHandle(connection);
  if (root) InternetCloseHandle(root);
  return status;
}

DWORD admin_post(const wchar_t* path, const char* body) {
  return admin_request(L"POST", path, L"Content-Type: application/json\r\n", body, NULL, 0);
}

DWORD admin_get(const wchar_t* path, char* answer, DWORD answer_size) {
  return admin_request(L"GET", path, NULL, NULL, answer, answer_size);
}

int open_handles(void) {
  int count = 0;
  for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation((HANDLE)value, &flags)) ++count;
  }
  return count;
}

long long private_bytes(void) {
  long long total = 0;
  const char* address = NULL;
  MEMORY_BASIC_INFORMATION region;
  while (VirtualQuery(address, &region, sizeof region) == sizeof region) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
    address = (const char*)region.BaseAddress + region.RegionSize;
    if ((ULONG_PTR)address < (ULONG_PTR)region.BaseAddress) break;
  }
  return total;
}
