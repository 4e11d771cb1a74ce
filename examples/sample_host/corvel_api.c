#include "corvel_api.h"

#include <stdio.h>
#include <string.h>

/* GetProcAddress hands out a generic function pointer; it is stored into
 * the field, whose type is the export's own. */
static int find_export(HMODULE module, const char* name, void* field, size_t field_size) {
  FARPROC proc = GetProcAddress(module, name);
  if (proc == NULL || field_size != sizeof proc) {
    printf("    export %s is missing\n", name);
    return 0;
  }
  memcpy(field, &proc, sizeof proc);
  return 1;
}

#define FIND_EXPORT(name) \
  (found += find_export(api->module, #name, (void*)&api->name, sizeof api->name))

int corvel_api_load(CorvelApi* api, const wchar_t* path) {
  int found = 0;
  memset(api, 0, sizeof *api);
  api->module = LoadLibraryW(path);
  if (api->module == NULL) return 0;
  FIND_EXPORT(AllocNetSessionData);
  FIND_EXPORT(FreeNetSessionData);
  FIND_EXPORT(FreeNetSvReturnInfo);
  FIND_EXPORT(FreeNetAppStatus);
  FIND_EXPORT(FreeNetAppStatus2);
  FIND_EXPORT(FreeNetAppStatus3);
  FIND_EXPORT(IncrementDataUploadW);
  FIND_EXPORT(IncrementDataGetW);
  FIND_EXPORT(IncrementEnableApp);
  FIND_EXPORT(IncrementEnableApp2);
  FIND_EXPORT(IncrementGetAppStat);
  FIND_EXPORT(IncrementGetAppStat2);
  FIND_EXPORT(IncrementSetAppString);
  FIND_EXPORT(IncrementGetAppString);
  FIND_EXPORT(GetUserKey);
  FIND_EXPORT(CreateConnection);
  FIND_EXPORT(DisConnection);
  FIND_EXPORT(RegMsgRange);
  return found;
}

void corvel_api_unload(CorvelApi* api) {
  if (api->module != NULL) FreeLibrary(api->module);
  memset(api, 0, sizeof *api);
}
