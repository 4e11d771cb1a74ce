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

DWORD admin_post(const wchar_t* path, const char* body) {
  DWORD status = 0;
  DWORD size = sizeof status;
  HINTERNET root = InternetOpenW(L"corvel-e2e", INTERNET_OPEN_TYPE_DIRECT, NULL, NULL, 0);
  HINTERNET connection = root ? InternetConnectW(root, L"localhost", CORVEL_E2E_HTTP_PORT, NULL,
                                                 NULL, INTERNET_SERVICE_HTTP, 0, 0)
                              : NULL;
  HINTERNET request = connection ? HttpOpenRequestW(connection, L"POST", path, L"HTTP/1.0", NULL,
                                                    NULL, INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_UI,
                                                    0)
                                 : NULL;
  if (request != NULL &&
      HttpSendRequestW(request, L"Content-Type: application/json\r\n", (DWORD)-1, (void*)body,
                       (DWORD)strlen(body)) &&
      HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size,
                     NULL)) {
    char chunk[1024];
    DWORD got = 0;
    while (InternetReadFile(request, chunk, sizeof chunk, &got) && got > 0) {
    }
  }
  if (request) InternetCloseHandle(request);
  if (connection) InternetCloseHandle(connection);
  if (root) InternetCloseHandle(root);
  return status;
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
