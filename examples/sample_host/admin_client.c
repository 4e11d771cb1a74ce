#include "admin_client.h"

#include <wininet.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

/* Long enough for the slowest admin answer (a push send waits for its
 * writes); short enough that a vanished server cannot stall the sample. */
#define ADMIN_TIMEOUT_MS 15000
#define ADMIN_MAX_BODY (4u << 20)

static wchar_t g_url[1024];
static wchar_t g_host[256];
static wchar_t g_base_path[1024];
static INTERNET_PORT g_port;

int admin_init(const wchar_t* url) {
  URL_COMPONENTSW parts;
  if (url == NULL || wcslen(url) >= sizeof g_url / sizeof *g_url) return 0;
  memset(&parts, 0, sizeof parts);
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = g_host;
  parts.dwHostNameLength = sizeof g_host / sizeof *g_host;
  parts.lpszUrlPath = g_base_path;
  parts.dwUrlPathLength = sizeof g_base_path / sizeof *g_base_path - 1; /* room for a '/' */
  parts.dwExtraInfoLength = 1; /* only to learn whether there is a query */
  if (!InternetCrackUrlW(url, 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTP ||
      g_host[0] == L'\0' || parts.dwExtraInfoLength > 0) {
    return 0;
  }
  g_port = parts.nPort;
  /* Routes are appended to the path, so it ends with a slash. */
  wcscpy(g_url, url);
  if (g_base_path[0] == L'\0' || g_base_path[wcslen(g_base_path) - 1] != L'/') {
    wcscat(g_base_path, L"/");
    if (wcslen(g_url) + 1 < sizeof g_url / sizeof *g_url) wcscat(g_url, L"/");
  }
  return 1;
}

const wchar_t* admin_url(void) { return g_url; }

/* Appends what came to a growing buffer. The old buffer is zeroed before it
 * is released rather than left to realloc: an answer may hold a key. */
static int append(AdminAnswer* answer, size_t* capacity, const char* bytes, DWORD count) {
  if (answer->length + count + 1 > *capacity) {
    size_t wanted = *capacity * 2;
    char* grown;
    while (wanted < answer->length + count + 1) wanted *= 2;
    if (wanted > ADMIN_MAX_BODY || (grown = (char*)malloc(wanted)) == NULL) return 0;
    memcpy(grown, answer->body, answer->length);
    SecureZeroMemory(answer->body, *capacity);
    free(answer->body);
    answer->body = grown;
    *capacity = wanted;
  }
  memcpy(answer->body + answer->length, bytes, count);
  answer->length += count;
  answer->body[answer->length] = '\0';
  return 1;
}

static int send_request(const wchar_t* verb, const char* route, const char* json_body,
                        AdminAnswer* answer) {
  wchar_t path[2048];
  size_t used = wcslen(g_base_path);
  size_t i;
  size_t capacity = 4096;
  DWORD timeout = ADMIN_TIMEOUT_MS;
  DWORD size = sizeof answer->status;
  HINTERNET root = NULL, connection = NULL, request = NULL;
  int answered = 0;

  memset(answer, 0, sizeof *answer);
  answer->json.type = JSON_INVALID;
  /* The route is made by this program: printable ASCII only, as a URL path
   * and query must be. */
  wcscpy(path, g_base_path);
  for (i = 0; route[i] != '\0'; ++i) {
    if (route[i] <= ' ' || route[i] > '~' || used + 1 >= sizeof path / sizeof *path) {
      answer->error = ERROR_INVALID_PARAMETER;
      return 0;
    }
    path[used++] = (wchar_t)route[i];
  }
  path[used] = L'\0';
  if ((answer->body = (char*)malloc(capacity)) == NULL) {
    answer->error = ERROR_NOT_ENOUGH_MEMORY;
    return 0;
  }
  answer->body[0] = '\0';

  /* Direct: the admin endpoint is the development server itself, never
   * anything a proxy should see. */
  root = InternetOpenW(L"corvel-sample-host", INTERNET_OPEN_TYPE_DIRECT, NULL, NULL, 0);
  if (root != NULL) {
    InternetSetOptionW(root, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof timeout);
    InternetSetOptionW(root, INTERNET_OPTION_SEND_TIMEOUT, &timeout, sizeof timeout);
    InternetSetOptionW(root, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
    connection = InternetConnectW(root, g_host, g_port, NULL, NULL, INTERNET_SERVICE_HTTP, 0, 0);
  }
  if (connection != NULL) {
    request = HttpOpenRequestW(connection, verb, path, L"HTTP/1.0", NULL, NULL,
                               INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                                   INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI,
                               0);
  }
  if (request != NULL &&
      HttpSendRequestW(request, json_body != NULL ? L"Content-Type: application/json\r\n" : NULL,
                       (DWORD)-1, (void*)json_body, json_body != NULL ? (DWORD)strlen(json_body) : 0) &&
      HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &answer->status,
                     &size, NULL)) {
    char chunk[4096];
    DWORD got = 0;
    answered = 1;
    while (answered && InternetReadFile(request, chunk, sizeof chunk, &got) && got > 0) {
      answered = append(answer, &capacity, chunk, got);
    }
    SecureZeroMemory(chunk, sizeof chunk);
  }
  if (!answered) {
    answer->error = GetLastError();
    if (answer->error == 0) answer->error = ERROR_NOT_ENOUGH_MEMORY;
    answer->status = 0;
  }
  if (request != NULL) InternetCloseHandle(request);
  if (connection != NULL) InternetCloseHandle(connection);
  if (root != NULL) InternetCloseHandle(root);
  if (answered) json_parse(answer->body, answer->length, &answer->json);
  return answered && answer->status == 200 && answer->json.type != JSON_INVALID;
}

int admin_get(const char* route, AdminAnswer* answer) {
  return send_request(L"GET", route, NULL, answer);
}

int admin_post(const char* route, const char* json_body, AdminAnswer* answer) {
  return send_request(L"POST", route, json_body != NULL ? json_body : "{}", answer);
}

void admin_answer_free(AdminAnswer* answer) {
  if (answer->body != NULL) {
    SecureZeroMemory(answer->body, answer->length);
    free(answer->body);
  }
  memset(answer, 0, sizeof *answer);
  answer->json.type = JSON_INVALID;
}

static const char* error_name(DWORD error) {
  switch (error) {
    case ERROR_INTERNET_TIMEOUT: return "timed out";
    case ERROR_INTERNET_NAME_NOT_RESOLVED: return "host name not resolved";
    case ERROR_INTERNET_CANNOT_CONNECT: return "cannot connect";
    case ERROR_INTERNET_CONNECTION_ABORTED: return "connection aborted";
    case ERROR_INTERNET_CONNECTION_RESET: return "connection reset";
    case ERROR_HTTP_INVALID_SERVER_RESPONSE: return "not an HTTP answer";
    case ERROR_NOT_ENOUGH_MEMORY: return "out of memory, or an answer over 4 MiB";
    default: return "see the WinINet documentation";
  }
}

const char* admin_describe(const AdminAnswer* answer, char* buffer, size_t capacity) {
  char why[160];
  if (answer->status == 0) {
    snprintf(buffer, capacity, "no answer (WinINet error %lu: %s)", (unsigned long)answer->error,
             error_name(answer->error));
  } else if (answer->status != 200 && json_member_string(&answer->json, "error", why, sizeof why)) {
    snprintf(buffer, capacity, "HTTP %lu: %s", (unsigned long)answer->status, why);
  } else if (answer->status == 200 && answer->json.type == JSON_INVALID) {
    snprintf(buffer, capacity, "HTTP 200, but the body is not JSON");
  } else {
    snprintf(buffer, capacity, "HTTP %lu", (unsigned long)answer->status);
  }
  return buffer;
}
