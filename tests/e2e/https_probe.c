/* Asks the development server for a stamp with a plain WinINet GET, the way
 * any Windows program would: standard certificate validation, no security
 * flag relaxed. It shows whether the build prefix trusts the test CA.
 *
 * Usage: https_probe.exe [URL...]
 * Without arguments it probes the stamp URL over HTTPS and over HTTP on the
 * ports the build was configured with. Prints one line per URL.
 * Exit code: 0 when every URL answered 200 with a stamp body;
 *            3 when a server certificate was rejected (first failure);
 *            2 for any other connection failure; 4 for a wrong answer. */
#include <windows.h>
#include <wininet.h>

#include <stdio.h>
#include <string.h>

#ifndef CORVEL_E2E_HTTP_PORT
#error "CORVEL_E2E_HTTP_PORT must be defined by the build"
#endif
#ifndef CORVEL_E2E_HTTPS_PORT
#error "CORVEL_E2E_HTTPS_PORT must be defined by the build"
#endif
#define WIDEN2(x) L##x
#define WIDEN(x) WIDEN2(x)
#define STRINGIZE2(x) #x
#define STRINGIZE(x) STRINGIZE2(x)

enum { kOk = 0, kConnectFailed = 2, kCertificateRejected = 3, kWrongAnswer = 4 };

static const wchar_t* error_name(DWORD error) {
  switch (error) {
    case ERROR_INTERNET_INVALID_CA: return L"ERROR_INTERNET_INVALID_CA";
    case ERROR_INTERNET_SEC_CERT_CN_INVALID: return L"ERROR_INTERNET_SEC_CERT_CN_INVALID";
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID: return L"ERROR_INTERNET_SEC_CERT_DATE_INVALID";
    case ERROR_INTERNET_SEC_CERT_ERRORS: return L"ERROR_INTERNET_SEC_CERT_ERRORS";
    case ERROR_INTERNET_SEC_CERT_REVOKED: return L"ERROR_INTERNET_SEC_CERT_REVOKED";
    case ERROR_INTERNET_SEC_CERT_NO_REV: return L"ERROR_INTERNET_SEC_CERT_NO_REV";
    case ERROR_INTERNET_SEC_CERT_REV_FAILED: return L"ERROR_INTERNET_SEC_CERT_REV_FAILED";
    case ERROR_INTERNET_SECURITY_CHANNEL_ERROR: return L"ERROR_INTERNET_SECURITY_CHANNEL_ERROR";
    case ERROR_INTERNET_SEC_INVALID_CERT: return L"ERROR_INTERNET_SEC_INVALID_CERT";
    case ERROR_INTERNET_CANNOT_CONNECT: return L"ERROR_INTERNET_CANNOT_CONNECT";
    case ERROR_INTERNET_CONNECTION_RESET: return L"ERROR_INTERNET_CONNECTION_RESET";
    case ERROR_INTERNET_TIMEOUT: return L"ERROR_INTERNET_TIMEOUT";
    case ERROR_INTERNET_NAME_NOT_RESOLVED: return L"ERROR_INTERNET_NAME_NOT_RESOLVED";
    default: return L"";
  }
}

static int is_certificate_error(DWORD error) {
  switch (error) {
    case ERROR_INTERNET_INVALID_CA:
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
    case ERROR_INTERNET_SEC_CERT_ERRORS:
    case ERROR_INTERNET_SEC_CERT_REVOKED:
    case ERROR_INTERNET_SEC_CERT_NO_REV:
    case ERROR_INTERNET_SEC_CERT_REV_FAILED:
    case ERROR_INTERNET_SEC_INVALID_CERT:
      return 1;
    default:
      return 0;
  }
}

/* {"stamp":"<letters and digits>"} and nothing else. */
static int is_stamp_body(const char* body, DWORD length) {
  static const char kHead[] = "{\"stamp\":\"";
  const DWORD head = sizeof(kHead) - 1;
  if (length < head + 3 || memcmp(body, kHead, head) != 0) return 0;
  if (body[length - 2] != '"' || body[length - 1] != '}') return 0;
  for (DWORD i = head; i < length - 2; ++i) {
    char c = body[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return 0;
  }
  return 1;
}

/* INTERNET_CERTIFICATE_INFO as InternetQueryOptionA fills it: narrow text
 * whatever UNICODE says (the header declares it with LPTSTR). */
typedef struct {
  FILETIME expiry;
  FILETIME start;
  char* subject;
  char* issuer;
  char* protocol;
  char* signature_algorithm;
  char* encryption_algorithm;
  DWORD key_size;
} CertificateInfoA;

static void print_issuer(HINTERNET request) {
  CertificateInfoA info;
  DWORD size = sizeof(info);
  memset(&info, 0, sizeof(info));
  if (!InternetQueryOptionA(request, INTERNET_OPTION_SECURITY_CERTIFICATE_STRUCT, &info, &size)) return;
  if (info.issuer) {
    /* The issuer text holds line breaks between its parts. */
    for (char* p = info.issuer; *p; ++p)
      if (*p == '\r' || *p == '\n') *p = ' ';
    printf("  certificate issued by: %s\n", info.issuer);
  }
  LocalFree(info.subject);
  LocalFree(info.issuer);
  LocalFree(info.protocol);
  LocalFree(info.signature_algorithm);
  LocalFree(info.encryption_algorithm);
}

static int probe(const wchar_t* url) {
  wchar_t host[256] = L"";
  wchar_t path[2048] = L"";
  URL_COMPONENTSW parts;
  memset(&parts, 0, sizeof(parts));
  parts.dwStructSize = sizeof(parts);
  parts.lpszHostName = host;
  parts.dwHostNameLength = sizeof(host) / sizeof(host[0]);
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = sizeof(path) / sizeof(path[0]);
  if (!InternetCrackUrlW(url, 0, 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
    wprintf(L"FAIL %ls: not an http or https URL\n", url);
    return kConnectFailed;
  }
  int secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  int result = kConnectFailed;
  HINTERNET root = InternetOpenW(L"corvel-https-probe", INTERNET_OPEN_TYPE_DIRECT, NULL, NULL, 0);
  HINTERNET connection = NULL;
  HINTERNET request = NULL;
  const wchar_t* step = L"InternetOpenW";
  if (root) {
    step = L"InternetConnectW";
    connection = InternetConnectW(root, host, parts.nPort, NULL, NULL, INTERNET_SERVICE_HTTP, 0, 0);
  }
  if (connection) {
    step = L"HttpOpenRequestW";
    DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_UI |
                  (secure ? INTERNET_FLAG_SECURE : 0);
    request = HttpOpenRequestW(connection, L"GET", path, L"HTTP/1.0", NULL, NULL, flags, 0);
  }
  if (request) {
    step = L"HttpSendRequestW";
    if (HttpSendRequestW(request, NULL, 0, NULL, 0)) step = NULL;
  }
  if (step) {
    DWORD error = GetLastError();
    wprintf(L"FAIL %ls: %ls failed with error %lu %ls\n", url, step, error, error_name(error));
    result = is_certificate_error(error) ? kCertificateRejected : kConnectFailed;
  } else {
    DWORD status = 0;
    DWORD size = sizeof(status);
    HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, NULL);
    char api_result[64] = "API-RESULT";
    DWORD api_size = sizeof(api_result) - 1;
    if (!HttpQueryInfoA(request, HTTP_QUERY_CUSTOM, api_result, &api_size, NULL)) strcpy(api_result, "-");
    static char body[65536];
    DWORD length = 0;
    DWORD got = 0;
    while (length < sizeof(body) - 1 &&
           InternetReadFile(request, body + length, sizeof(body) - 1 - length, &got) && got > 0)
      length += got;
    body[length] = '\0';
    int good = status == 200 && is_stamp_body(body, length);
    wprintf(L"%ls %ls -> %lu, API-RESULT %hs, body %hs\n", good ? L"ok  " : L"FAIL", url, status,
            api_result, body);
    if (secure) print_issuer(request);
    result = good ? kOk : kWrongAnswer;
  }
  if (request) InternetCloseHandle(request);
  if (connection) InternetCloseHandle(connection);
  if (root) InternetCloseHandle(root);
  return result;
}

int wmain(int argc, wchar_t** argv) {
  static const wchar_t* const kDefaults[] = {
      L"https://localhost:" WIDEN(STRINGIZE(CORVEL_E2E_HTTPS_PORT)) L"/api.php?a=common&m=stamp",
      L"http://localhost:" WIDEN(STRINGIZE(CORVEL_E2E_HTTP_PORT)) L"/api.php?a=common&m=stamp",
  };
  const wchar_t* const* urls = argc > 1 ? (const wchar_t* const*)(argv + 1) : kDefaults;
  int count = argc > 1 ? argc - 1 : (int)(sizeof(kDefaults) / sizeof(kDefaults[0]));
  int exit_code = kOk;
  for (int i = 0; i < count; ++i) {
    int result = probe(urls[i]);
    if (exit_code == kOk) exit_code = result;
  }
  fflush(stdout);
  return exit_code;
}
