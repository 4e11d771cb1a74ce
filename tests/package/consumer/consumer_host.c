/* A host built against the unzipped SDK: Corvel.dll comes in through the
 * package's import library, from beside this program. Checks calls that need
 * no server, and that the DLL's version resource is the version of the
 * package (PACKAGE_VERSION_*, from the build) and of the header
 * (CORVEL_VERSION_*), and that its description names the host's own
 * architecture. Prints every check and the resource's LegalCopyright;
 * exit code 0 only when all of them held. */
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "corvel/corvel.h"

static int failures = 0;

static void check(int ok, const char* what) {
  printf("%s  %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++failures;
}

static void check_session_data(void) {
  NetSessionData* record = AllocNetSessionData(16);
  check(record != NULL, "AllocNetSessionData(16) gives a record");
  if (record != NULL) {
    check(record->size == CORVEL_SESSION_DATA_SIZE && record->fullData == 1 &&
              record->force == 0 && record->supply == 0 && record->data != NULL &&
              record->dataLength == 16,
          "  size CORVEL_SESSION_DATA_SIZE, fullData 1, force and supply 0, 16 data bytes");
    memset(record->data, 0x5A, 16);
    check(FreeNetSessionData(record, 1) == CORVEL_RELEASED,
          "  FreeNetSessionData(record, 1) == CORVEL_RELEASED");
  }
  check(AllocNetSessionData(-1) == NULL, "AllocNetSessionData(-1) gives null");
}

static void check_releases(void) {
  const struct {
    const char* what;
    int32_t result;
    int32_t expected;
  } cases[] = {
      {"FreeNetSessionData(NULL, 1) == CORVEL_NOTHING_RELEASED", FreeNetSessionData(NULL, 1),
       CORVEL_NOTHING_RELEASED},
      {"FreeNetSvReturnInfo(NULL) == CORVEL_NOTHING_RELEASED", FreeNetSvReturnInfo(NULL),
       CORVEL_NOTHING_RELEASED},
      {"FreeNetAppStatus(NULL) == CORVEL_RELEASED", FreeNetAppStatus(NULL), CORVEL_RELEASED},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    check(cases[i].result == cases[i].expected, cases[i].what);
}

/* Nothing can fit, so nothing is asked of the network and nothing written. */
static void check_user_key_without_room(void) {
  static char buffer[64];
  const struct {
    const char* what;
    char* buffer;
    int32_t size;
  } cases[] = {
      {"GetUserKey(token, NULL, 0) == CORVEL_KEY_DOES_NOT_FIT", NULL, 0},
      {"GetUserKey(token, NULL, 64) == CORVEL_KEY_DOES_NOT_FIT", NULL, 64},
      {"GetUserKey(token, buffer, 0) == CORVEL_KEY_DOES_NOT_FIT, buffer untouched", buffer, 0},
      {"GetUserKey(token, buffer, -1) == CORVEL_KEY_DOES_NOT_FIT, buffer untouched", buffer, -1},
  };
  size_t i, k;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    int untouched = 1;
    int32_t result;
    memset(buffer, 'x', sizeof buffer);
    result = GetUserKey(L"package-test-token", cases[i].buffer, cases[i].size);
    for (k = 0; k < sizeof buffer; ++k)
      if (buffer[k] != 'x') untouched = 0;
    check(result == CORVEL_KEY_DOES_NOT_FIT && untouched, cases[i].what);
  }
}

/* A text of the resource's US English, Unicode string table, compared with
 * expected (what says what that is); one without an expected value is
 * printed for the caller to compare. */
static void check_version_text(const BYTE* block, const wchar_t* name, const char* expected,
                               const char* what) {
  wchar_t key[64];
  wchar_t* value = NULL;
  UINT length = 0;
  char line[512];
  wcscpy(key, L"\\StringFileInfo\\040904b0\\");
  wcscat(key, name);
  if (!VerQueryValueW(block, key, (void**)&value, &length) || value == NULL || length == 0) {
    snprintf(line, sizeof line, "the version resource has a %ls", name);
    check(0, line);
    return;
  }
  if (expected == NULL) {
    snprintf(line, sizeof line, "%ls: %ls", name, value);
    check(value[0] != L'\0', line);
    return;
  }
  snprintf(line, sizeof line, "%ls \"%ls\" %s", name, value, what);
  {
    size_t i = 0;
    while (expected[i] != '\0' && value[i] == (wchar_t)(unsigned char)expected[i]) ++i;
    check(expected[i] == '\0' && value[i] == L'\0', line);
  }
}

static void check_loaded_dll(void) {
  static BYTE block[8192];
  wchar_t path[MAX_PATH];
  wchar_t program[MAX_PATH];
  const wchar_t* path_dir;
  const wchar_t* program_dir;
  HMODULE module = GetModuleHandleW(L"Corvel.dll");
  DWORD handle = 0;
  DWORD size;
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT fixed_size = 0;
  char line[MAX_PATH + 64];

  if (module == NULL || GetModuleFileNameW(module, path, MAX_PATH) == 0 ||
      GetModuleFileNameW(NULL, program, MAX_PATH) == 0) {
    check(0, "Corvel.dll is loaded");
    return;
  }
  /* The copy the build put beside the program, not one found elsewhere. */
  path_dir = wcsrchr(path, L'\\');
  program_dir = wcsrchr(program, L'\\');
  snprintf(line, sizeof line, "Corvel.dll loaded from the program's directory: %ls", path);
  check(path_dir != NULL && program_dir != NULL && path_dir - path == program_dir - program &&
            _wcsnicmp(path, program, (size_t)(program_dir - program)) == 0,
        line);
  size = GetFileVersionInfoSizeW(path, &handle);
  if (size == 0 || size > sizeof block || !GetFileVersionInfoW(path, 0, size, block) ||
      !VerQueryValueW(block, L"\\", (void**)&fixed, &fixed_size) || fixed == NULL) {
    check(0, "Corvel.dll carries a version resource");
    return;
  }
  snprintf(line, sizeof line, "file version %u.%u.%u.%u is the package's %d.%d.%d.0",
           (unsigned)HIWORD(fixed->dwFileVersionMS), (unsigned)LOWORD(fixed->dwFileVersionMS),
           (unsigned)HIWORD(fixed->dwFileVersionLS), (unsigned)LOWORD(fixed->dwFileVersionLS),
           PACKAGE_VERSION_MAJOR, PACKAGE_VERSION_MINOR, PACKAGE_VERSION_PATCH);
  check(fixed->dwFileVersionMS == (DWORD)MAKELONG(PACKAGE_VERSION_MINOR, PACKAGE_VERSION_MAJOR) &&
            fixed->dwFileVersionLS == (DWORD)MAKELONG(0, PACKAGE_VERSION_PATCH),
        line);
  check(fixed->dwFileVersionMS == (DWORD)MAKELONG(CORVEL_VERSION_MINOR, CORVEL_VERSION_MAJOR) &&
            fixed->dwFileVersionLS == (DWORD)MAKELONG(0, CORVEL_VERSION_PATCH) &&
            fixed->dwProductVersionMS == fixed->dwFileVersionMS &&
            fixed->dwProductVersionLS == fixed->dwFileVersionLS,
        "file and product version are the header's " CORVEL_VERSION_STRING);
  check_version_text(block, L"FileVersion", CORVEL_VERSION_STRING,
                     "is the header's \"" CORVEL_VERSION_STRING "\"");
  check_version_text(block, L"ProductVersion", CORVEL_VERSION_STRING,
                     "is the header's \"" CORVEL_VERSION_STRING "\"");
  /* A program loads only a DLL of its own architecture, and the description
   * says which one this is. */
  check_version_text(block, L"FileDescription",
                     sizeof(void*) == 8 ? "Corvel cloud services for host apps (x64)"
                                        : "Corvel cloud services for host apps (x86)",
                     "names the host's architecture");
  check_version_text(block, L"LegalCopyright", NULL, NULL);
  /* The servers the package was built for, printed for the caller to compare
   * with the package's SETTINGS.txt. */
  check_version_text(block, L"Comments", NULL, NULL);
}

int main(void) {
  check_loaded_dll();
  check_session_data();
  check_releases();
  check_user_key_without_room();
  printf("%s: %d check(s) failed\n", failures == 0 ? "PASS" : "FAIL", failures);
  return failures == 0 ? 0 : 1;
}
