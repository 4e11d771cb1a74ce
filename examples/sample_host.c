/* Corvel sample host: loads Corvel.dll the way a host application does and
 * walks through what the library offers so far against the development
 * server, printing each call, its result and what it means. Exit code 0 only when every step gave the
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

static const char* data_result_meaning(int32_t result) {
  switch (result) {
    case CORVEL_OK: return "success, answer verified";
    case CORVEL_ERR_TRANSFER: return "no HTTP 200 from the server";
    case CORVEL_ERR_ANSWER: return "answer not in the expected form";
    case CORVEL_ERR_VERIFY: return "answer failed verification";
    case CORVEL_ERR_NO_DATA: return "no data to upload";
    default: return "the server's own result code";
  }
}

typedef int32_t(__cdecl* DataGetFn)(const wchar_t*, const wchar_t*, int32_t, const wchar_t*,
                                    const wchar_t*, NetSessionData**, int32_t*, NetSvReturnInfo**);
typedef int32_t(__cdecl* FreeInfoFn)(NetSvReturnInfo*);

/* Downloads every unit of the demo app and shows them. */
static void download_step(int step, HMODULE module, int32_t https) {
  DataGetFn get = (DataGetFn)(void*)GetProcAddress(module, "IncrementDataGetW");
  int32_t (__cdecl* free_session)(NetSessionData*, int32_t) =
      (int32_t(__cdecl*)(NetSessionData*, int32_t))(void*)GetProcAddress(module, "FreeNetSessionData");
  FreeInfoFn free_info = (FreeInfoFn)(void*)GetProcAddress(module, "FreeNetSvReturnInfo");
  NetSessionData* records = NULL;
  int32_t count = 0, i;
  NetSvReturnInfo* info = NULL;
  int32_t result;

  printf("%d. IncrementDataGetW(L\"demo.notes\", L\"demo-user\", %d (%s), NULL, NULL, ...)\n",
         step, (int)https, https ? "HTTPS" : "HTTP");
  result = get(L"demo.notes", L"demo-user", https, NULL, NULL, &records, &count, &info);
  printf("   result %d: %s\n", (int)result, data_result_meaning(result));
  if (result == CORVEL_OK) {
    for (i = 0; i < count; ++i) {
      printf("   unit %d: version %ls, %s, %d bytes: \"%.*s\"\n", (int)i, records[i].version,
             records[i].fullData ? "whole data set" : "addition", (int)records[i].dataLength,
             (int)records[i].dataLength, records[i].data != NULL ? (const char*)records[i].data : "");
    }
    printf("   version reached: %ls\n", info != NULL ? info->version : L"(none)");
  }
  report(result == CORVEL_OK && count == 2 && info != NULL && wcscmp(info->version, L"2") == 0);
  if (records != NULL) free_session(records, count);
  if (info != NULL) free_info(info);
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

  download_step(6, module, 0);
  download_step(7, module, 1);

  FreeLibrary(module);
  printf("\n%s\n", steps_failed == 0 ? "Every step gave the expected result."
                                     : "Some steps did not give the expected result.");
  return steps_failed == 0 ? 0 : 1;
}
