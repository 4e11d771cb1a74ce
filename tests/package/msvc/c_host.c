/* A C host built with clang-cl for the MSVC ABI and linked by lld-link with
 * its defaults (on x86 /SAFESEH among them) against the SDK's corvel.lib. Against
 * the development server: uploads a unit over HTTPS, downloads it back over
 * HTTP, and hands every record back through the library's release exports. */
#include "corvel/corvel.h"
#include "no_crt.h"

static const wchar_t kApp[] = L"sdk.msvc.c-host";
static const wchar_t kToken[] = L"sdk-msvc-c-host";
static const char kText[] = "unit from an MSVC-ABI C host";

static int same_text(const wchar_t* a, const wchar_t* b) {
  for (; *a != L'\0' && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

int host_main(void) {
  const int32_t length = (int32_t)(sizeof kText - 1);
  NetSvReturnInfo* uploaded = NULL;
  NetSvReturnInfo* reached = NULL;
  NetSessionData* units = NULL;
  int32_t count = 0;
  int32_t result;
  NetSessionData* unit = AllocNetSessionData(length);

  host_check(unit != NULL && unit->size == CORVEL_SESSION_DATA_SIZE && unit->dataLength == length,
             "AllocNetSessionData gives a record of CORVEL_SESSION_DATA_SIZE bytes with the data "
             "buffer asked for");
  if (unit == NULL) return 1;
  memcpy(unit->data, kText, (size_t)length);
  unit->fullData = 1;
  unit->force = 1;

  result = IncrementDataUploadW(kApp, kToken, /*useHttps=*/1, unit, &uploaded);
  host_print("IncrementDataUploadW over HTTPS -> ");
  host_print_int(result);
  host_print("\n");
  host_check(result == CORVEL_OK && uploaded != NULL && uploaded->version[0] != L'\0',
             "the upload is verified and names the version the server reached");
  host_check(FreeNetSessionData(unit, 1) == CORVEL_RELEASED, "FreeNetSessionData(unit, 1) releases it");
  if (uploaded == NULL) return 1;
  host_print("  version ");
  host_print_wide(uploaded->version);
  host_print("\n");

  result = IncrementDataGetW(kApp, kToken, /*useHttps=*/0, NULL, uploaded->version, &units, &count,
                             &reached);
  host_print("IncrementDataGetW over HTTP -> ");
  host_print_int(result);
  host_print(", ");
  host_print_int(count);
  host_print(" unit(s)\n");
  host_check(result == CORVEL_OK && count >= 1 && units != NULL, "the download is verified");
  if (result == CORVEL_OK && count >= 1 && units != NULL) {
    const NetSessionData* last = &units[count - 1];
    host_check(same_text(last->version, uploaded->version) && last->fullData == 1 &&
                   last->dataLength == length && memcmp(last->data, kText, (size_t)length) == 0,
               "its last unit is the one uploaded: same version, whole data set, same bytes");
    host_check(reached != NULL && same_text(reached->version, uploaded->version),
               "the download reached the upload's version");
    host_check(FreeNetSessionData(units, count) == CORVEL_RELEASED,
               "FreeNetSessionData(units, count) releases the download");
  }
  if (reached != NULL)
    host_check(FreeNetSvReturnInfo(reached) == CORVEL_RELEASED, "FreeNetSvReturnInfo releases one");
  host_check(FreeNetSvReturnInfo(uploaded) == CORVEL_RELEASED, "FreeNetSvReturnInfo releases the other");
  host_check(FreeNetSvReturnInfo(NULL) == CORVEL_NOTHING_RELEASED,
             "FreeNetSvReturnInfo(NULL) releases nothing");
  return 0;
}
