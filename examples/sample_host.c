/* Corvel sample host: loads Corvel.dll the way a host application does and
 * walks through what the library offers so far, printing each call, its
 * result and what it means. Exit code 0 only when every step gave the
 * expected result. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "corvel/corvel.h"

static const char* const kExportNames[] = {
    "AllocNetSessionData",  "FreeNetSessionData",   "FreeNetSvReturnInfo",
    "FreeNetAppStatus",     "FreeNetAppStatus2",    "FreeNetAppStatus3",
    "IncrementDataUploadW", "IncrementDataGetW",    "IncrementEnableApp",
    "IncrementEnableApp2",  "IncrementGetAppStat",  "IncrementGetAppStat2",
    "IncrementSetAppString", "IncrementGetAppString", "GetUserKey",
    "CreateConnection",     "DisConnection",        "RegMsgRange",
};

static int steps_failed = 0;

static void report(int expected) {
  printf("   -> %s\n", expected ? "as expected" : "NOT AS EXPECTED");
  if (!expected) ++steps_failed;
}

static const char* release_meaning(int32_t result) {
  return result == CORVEL_RELEASED ? "released" : "nothing released";
}

int main(void) {
  HMODULE module;
  size_t i, found = 0;
  NetSessionData* (__cdecl* alloc)(int32_t);
  int32_t (__cdecl* free_session)(NetSessionData*, int32_t);
  NetSessionData* record;
  int32_t result;
  const char text[] = "hello from the sample host";

  printf("Corvel sample host\n\n");
  printf("1. LoadLibraryW(L\"Corvel.dll\")\n");
  module = LoadLibraryW(L"Corvel.dll");
  printf("   module %p\n", (void*)module);
  report(module != NULL);
  if (module == NULL) return 1;

  printf("2. GetProcAddress for the %u exports\n", (unsigned)(sizeof kExportNames / sizeof *kExportNames));
  for (i = 0; i < sizeof kExportNames / sizeof *kExportNames; ++i) {
    FARPROC proc = GetProcAddress(module, kExportNames[i]);
    printf("   %-22s %s\n", kExportNames[i], proc != NULL ? "found" : "MISSING");
    if (proc != NULL) ++found;
  }
  report(found == sizeof kExportNames / sizeof *kExportNames);

  alloc = (NetSessionData * (__cdecl*)(int32_t))(void*)GetProcAddress(module, "AllocNetSessionData");
  free_session = (int32_t(__cdecl*)(NetSessionData*, int32_t))(void*)GetProcAddress(module, "FreeNetSessionData");
  if (alloc == NULL || free_session == NULL) return 1;

  printf("3. AllocNetSessionData(%u)\n", (unsigned)sizeof text);
  record = alloc((int32_t)sizeof text);
  if (record != NULL) {
    printf("   size %u, fullData %u, force %u, supply %u, dataLength %d\n", (unsigned)record->size,
           record->fullData, record->force, record->supply, (int)record->dataLength);
    memcpy(record->data, text, sizeof text);
    wcscpy(record->version, L"1");
    printf("   wrote \"%s\" into data and version \"%ls\"\n", (const char*)record->data,
           record->version);
  }
  report(record != NULL && record->size == CORVEL_SESSION_DATA_SIZE && record->fullData == 1 &&
             record->dataLength == (int32_t)sizeof text);
  if (record == NULL) return 1;

  printf("4. FreeNetSessionData(record, 0)\n");
  result = free_session(record, 0);
  printf("   result %d: %s\n", (int)result, release_meaning(result));
  report(result == CORVEL_NOTHING_RELEASED);

  printf("5. FreeNetSessionData(record, 1)\n");
  result = free_session(record, 1);
  printf("   result %d: %s\n", (int)result, release_meaning(result));
  report(result == CORVEL_RELEASED);

  FreeLibrary(module);
  printf("\n%s\n", steps_failed == 0 ? "Every step gave the expected result."
                                     : "Some steps did not give the expected result.");
  return steps_failed == 0 ? 0 : 1;
}
