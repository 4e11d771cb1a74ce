/* A host as a browser would be one: it loads Corvel.dll by name, finds every
 * export by its plain name and checks the allocation and release rules and
 * the record layouts it compiled against. Prints what it did; exit code 0
 * only when every check held. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "corvel/corvel.h"

static const char* const kExports[] = {
    "AllocNetSessionData",  "FreeNetSessionData",   "FreeNetSvReturnInfo",
    "FreeNetAppStatus",     "FreeNetAppStatus2",    "FreeNetAppStatus3",
    "IncrementDataUploadW", "IncrementDataGetW",    "IncrementEnableApp",
    "IncrementEnableApp2",  "IncrementGetAppStat",  "IncrementGetAppStat2",
    "IncrementSetAppString", "IncrementGetAppString", "GetUserKey",
    "CreateConnection",     "DisConnection",        "RegMsgRange",
};
#define EXPORT_COUNT (sizeof(kExports) / sizeof(kExports[0]))

static int failures = 0;

static void check(int ok, const char* what) {
  printf("%s  %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++failures;
}

typedef NetSessionData*(__cdecl* AllocFn)(int32_t);
typedef int32_t(__cdecl* FreeSessionFn)(NetSessionData*, int32_t);
typedef int32_t(__cdecl* FreeInfoFn)(NetSvReturnInfo*);
typedef int32_t(__cdecl* FreeArrayFn)(void*);

static int all_zero(const void* p, size_t n) {
  const unsigned char* b = (const unsigned char*)p;
  size_t i;
  for (i = 0; i < n; ++i)
    if (b[i] != 0) return 0;
  return 1;
}

/* The names in the module's own export directory: exactly ours, no more. */
static void check_export_directory(HMODULE module) {
  const BYTE* base = (const BYTE*)module;
  const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
  const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY* dir = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  const IMAGE_EXPORT_DIRECTORY* exports =
      (const IMAGE_EXPORT_DIRECTORY*)(base + dir->VirtualAddress);
  const DWORD* names = (const DWORD*)(base + exports->AddressOfNames);
  DWORD i;
  size_t k;
  int all_known = 1;
  char line[128];

  snprintf(line, sizeof line, "export directory holds %lu names (expected %u)",
           (unsigned long)exports->NumberOfNames, (unsigned)EXPORT_COUNT);
  check(exports->NumberOfNames == EXPORT_COUNT, line);
  for (i = 0; i < exports->NumberOfNames; ++i) {
    const char* name = (const char*)(base + names[i]);
    int known = 0;
    for (k = 0; k < EXPORT_COUNT; ++k)
      if (strcmp(name, kExports[k]) == 0) known = 1;
    if (!known) {
      printf("      unexpected export %s\n", name);
      all_known = 0;
    }
  }
  check(all_known, "every exported name is one of the 18, undecorated");
  /* A host can only load the DLL of its own architecture; the file says which. */
#ifdef _WIN64
  check(nt->FileHeader.Machine == IMAGE_FILE_MACHINE_AMD64, "the DLL's machine is x64 (0x8664)");
#else
  check(nt->FileHeader.Machine == IMAGE_FILE_MACHINE_I386, "the DLL's machine is x86 (0x14c)");
#endif
}

static void check_version_resource(const wchar_t* path) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &handle);
  static BYTE block[8192];
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT fixed_size = 0;
  char line[160];
  if (size == 0 || size > sizeof block || !GetFileVersionInfoW(path, 0, size, block) ||
      !VerQueryValueW(block, L"\\", (void**)&fixed, &fixed_size) || fixed == NULL) {
    check(0, "Corvel.dll carries a VERSIONINFO resource");
    return;
  }
  snprintf(line, sizeof line, "file version %u.%u.%u.%u is the project version %d.%d.%d.0",
           (unsigned)HIWORD(fixed->dwFileVersionMS), (unsigned)LOWORD(fixed->dwFileVersionMS),
           (unsigned)HIWORD(fixed->dwFileVersionLS), (unsigned)LOWORD(fixed->dwFileVersionLS),
           CORVEL_EXPECTED_VERSION_MAJOR, CORVEL_EXPECTED_VERSION_MINOR,
           CORVEL_EXPECTED_VERSION_PATCH);
  check(fixed->dwFileVersionMS ==
                (DWORD)MAKELONG(CORVEL_EXPECTED_VERSION_MINOR, CORVEL_EXPECTED_VERSION_MAJOR) &&
            fixed->dwFileVersionLS == (DWORD)MAKELONG(0, CORVEL_EXPECTED_VERSION_PATCH),
        line);
}

int main(void) {
  HMODULE module;
  FARPROC procs[EXPORT_COUNT];
  size_t i;
  int found = 1;
  wchar_t path[MAX_PATH];
  AllocFn alloc;
  FreeSessionFn free_session;
  FreeInfoFn free_info;
  FreeArrayFn free_arrays[3];
  NetSessionData* record;
  char line[160];

  printf("record sizes: NetSessionData %u, NetSvReturnInfo %u, NetAppStatus %u, "
         "NetAppStatus2 %u, NetAppString %u\n",
         (unsigned)sizeof(NetSessionData), (unsigned)sizeof(NetSvReturnInfo),
         (unsigned)sizeof(NetAppStatus), (unsigned)sizeof(NetAppStatus2),
         (unsigned)sizeof(NetAppString));
  printf("ANSI code page %u\n", (unsigned)GetACP());

  module = LoadLibraryW(L"Corvel.dll");
  check(module != NULL, "LoadLibraryW(\"Corvel.dll\")");
  if (module == NULL) return 1;
  GetModuleFileNameW(module, path, MAX_PATH);

  for (i = 0; i < EXPORT_COUNT; ++i) {
    procs[i] = GetProcAddress(module, kExports[i]);
    if (procs[i] == NULL) {
      printf("      missing export %s\n", kExports[i]);
      found = 0;
    }
  }
  check(found, "GetProcAddress finds all 18 exports");
  if (!found) return 1;
  check_export_directory(module);
  check_version_resource(path);

  alloc = (AllocFn)procs[0];
  free_session = (FreeSessionFn)procs[1];
  free_info = (FreeInfoFn)procs[2];
  free_arrays[0] = (FreeArrayFn)procs[3];
  free_arrays[1] = (FreeArrayFn)procs[4];
  free_arrays[2] = (FreeArrayFn)procs[5];

  record = alloc(0);
  check(record != NULL, "AllocNetSessionData(0) gives a record");
  if (record != NULL) {
    check(record->size == sizeof(NetSessionData) && record->fullData == 1 && record->force == 0 &&
              record->supply == 0 && record->padding == 0,
          "  size sizeof(NetSessionData), fullData 1, force/supply/padding 0");
    check(record->data != NULL && record->dataLength == 0, "  a data buffer of no bytes");
    check(all_zero(record->version, sizeof record->version) &&
              all_zero(record->extData, sizeof record->extData),
          "  version and extData zero-filled");
    check(free_session(record, 0) == 1, "FreeNetSessionData(record, 0) releases nothing: 1");
    check(free_session(record, -1) == 1, "FreeNetSessionData(record, -1) releases nothing: 1");
    check(free_session(record, 1) == 0, "FreeNetSessionData(record, 1) releases: 0");
  }

  record = alloc(65536);
  check(record != NULL && record->dataLength == 65536 && record->data != NULL,
        "AllocNetSessionData(65536) gives 65536 writable bytes");
  if (record != NULL) {
    memset(record->data, 0xA5, 65536);
    record->version[0] = L'7';
    check(free_session(record, 1) == 0, "  and releases with FreeNetSessionData: 0");
  }

  check(alloc(-1) == NULL, "AllocNetSessionData(-1) gives null");
#ifdef _WIN64
  /* 2 GiB fits a 64-bit process: the record comes, and goes back whole. */
  record = alloc(0x7FFFFFFF);
  check(record != NULL && record->dataLength == 0x7FFFFFFF,
        "AllocNetSessionData(INT32_MAX) gives a record of 2 GiB in a 64-bit host");
  if (record != NULL) check(free_session(record, 1) == 0, "  and FreeNetSessionData releases it");
#else
  check(alloc(0x7FFFFFFF) == NULL, "AllocNetSessionData(INT32_MAX) runs out of memory: null");
#endif
  check(free_session(NULL, 1) == 1, "FreeNetSessionData(NULL, 1): 1");
  check(free_info(NULL) == 1, "FreeNetSvReturnInfo(NULL): 1");
  for (i = 0; i < 3; ++i) {
    snprintf(line, sizeof line, "%s(NULL): 0", kExports[3 + i]);
    check(free_arrays[i](NULL) == 0, line);
  }

  FreeLibrary(module);
  printf("%s: %d check(s) failed\n", failures == 0 ? "PASS" : "FAIL", failures);
  return failures == 0 ? 0 : 1;
}
