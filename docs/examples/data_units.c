/* Data units: upload one, then read everything after a version. */
#include <stdio.h>
#include <string.h>

#include "corvel/corvel.h"

int upload_text(const wchar_t* app, const wchar_t* token, const char* text) {
  NetSvReturnInfo* info = NULL;
  int32_t result;
  NetSessionData* unit = AllocNetSessionData((int32_t)strlen(text));
  if (unit == NULL) return 0;
  memcpy(unit->data, text, strlen(text));

  result = IncrementDataUploadW(app, token, /*useHttps=*/1, unit, &info);
  /* CORVEL_SERVER_ACCEPTED: the server kept the version it had, and says which. */
  if ((result == CORVEL_OK || result == CORVEL_SERVER_ACCEPTED) && info != NULL) {
    printf("uploaded; the server is at version %ls\n", info->version);
  } else {
    printf("upload failed: %d %s\n", (int)result, CorvelResultText(result, CORVEL_KIND_DATA));
  }
  if (info != NULL) FreeNetSvReturnInfo(info);
  FreeNetSessionData(unit, 1); /* the unit stays the caller's */
  return result == CORVEL_OK || result == CORVEL_SERVER_ACCEPTED;
}

int download_after(const wchar_t* app, const wchar_t* token, const wchar_t* known) {
  NetSessionData* units = NULL;
  NetSvReturnInfo* reached = NULL;
  int32_t count = 0;
  int32_t i;
  const int32_t result =
      IncrementDataGetW(app, token, /*useHttps=*/1, known, NULL, &units, &count, &reached);
  if (result != CORVEL_OK) {
    printf("download failed: %d\n", (int)result);
    return 0;
  }
  for (i = 0; i < count; ++i) {
    printf("version %ls, %s, %d bytes\n", units[i].version,
           units[i].fullData ? "whole data set" : "addition", (int)units[i].dataLength);
  }
  if (reached != NULL) printf("reached version %ls\n", reached->version);
  if (units != NULL) FreeNetSessionData(units, count); /* NULL when count is 0 */
  if (reached != NULL) FreeNetSvReturnInfo(reached);
  return 1;
}
