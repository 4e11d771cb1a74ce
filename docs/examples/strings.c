/* Strings: store one (escaped by the host), then list them. */
#include <stdio.h>

#include "corvel/corvel.h"

int store_and_list(const wchar_t* app, const wchar_t* token) {
  NetAppString* strings = NULL;
  int32_t count = 0;
  int32_t i;
  /* Sent as status= and md5= exactly as given: "hello world" escaped for a
   * query, and the host's own fingerprint of it. */
  const int32_t result = IncrementSetAppString(app, token, L"hello%20world",
                                               L"5eb63bbbe01eeed093cb22bb8f5acdc3", /*useHttps=*/1);
  if (result != CORVEL_OK) {
    printf("set failed: %d\n", (int)result);
    return 0;
  }
  if (IncrementGetAppString(app, token, &strings, &count, 1) != CORVEL_OK) return 0;
  for (i = 0; i < count; ++i) printf("%ls: %ls\n", strings[i].name, strings[i].value);
  FreeNetAppStatus3(strings);
  return 1;
}
