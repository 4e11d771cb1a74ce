/* Records: a unit the host fills for an upload, and its release. */
#include <string.h>
#include <wchar.h>

#include "corvel/corvel.h"

/* A unit holding `length` bytes of `bytes` as the whole data set, at
 * `version`; NULL when memory runs out. Release it with
 * FreeNetSessionData(unit, 1), never with free(). */
NetSessionData* make_unit(const void* bytes, int32_t length, const wchar_t* version) {
  NetSessionData* unit = AllocNetSessionData(length);
  if (unit == NULL) return NULL;
  memcpy(unit->data, bytes, (size_t)length);
  /* fullData is 1 already; force and supply are 0. The field is zero-filled,
   * so copying at most 259 characters leaves its terminator. */
  wcsncpy(unit->version, version, CORVEL_TEXT_CHARS - 1);
  return unit;
}

void release_unit(NetSessionData* unit) {
  if (unit != NULL) FreeNetSessionData(unit, 1);
}
