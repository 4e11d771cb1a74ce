/* Switches: set one, then list them in both record forms. */
#include <stdio.h>

#include "corvel/corvel.h"

int show_switches(const wchar_t* app, const wchar_t* token) {
  NetAppStatus* flags = NULL;
  NetAppStatus2* statuses = NULL;
  int32_t count = 0;
  int32_t i;
  int32_t result = IncrementEnableApp(app, token, /*enable=*/1, /*useHttps=*/1);
  if (result != CORVEL_OK) {
    printf("enable failed: %d\n", (int)result);
    return 0;
  }
  result = IncrementEnableApp2(app, token, /*status=*/7, /*useHttps=*/1);
  if (result != CORVEL_OK) return 0;

  if (IncrementGetAppStat(app, token, &flags, &count, 1) == CORVEL_OK) {
    for (i = 0; i < count; ++i) {
      printf("%ls is %s\n", flags[i].name, flags[i].enabled ? "on" : "off");
    }
    FreeNetAppStatus(flags);
  }
  if (IncrementGetAppStat2(app, token, &statuses, &count, 1) == CORVEL_OK) {
    for (i = 0; i < count; ++i) printf("%ls = %d\n", statuses[i].name, (int)statuses[i].status);
    FreeNetAppStatus2(statuses);
  }
  return 1;
}
