/* Links Corvel.dll through an import library instead of GetProcAddress: the
 * build decides which one (libcorvel.dll.a or the MSVC corvel.lib). */
#include <stdio.h>

#include "corvel/corvel.h"

int main(void) {
  NetSessionData* record = AllocNetSessionData(8);
  int ok = record != NULL && record->size == CORVEL_SESSION_DATA_SIZE && record->dataLength == 8;
  if (record != NULL) ok = ok && FreeNetSessionData(record, 1) == CORVEL_RELEASED;
  ok = ok && FreeNetSvReturnInfo(NULL) == CORVEL_NOTHING_RELEASED;
  printf("%s  AllocNetSessionData/FreeNetSessionData through the import library\n",
         ok ? "ok  " : "FAIL");
  return ok ? 0 : 1;
}
