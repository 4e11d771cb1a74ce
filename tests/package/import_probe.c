/* Calls two exports straight through the header's prototypes, compiled as C
 * and as C++, with and without CORVEL_NO_DLLIMPORT: the object's undefined
 * symbols show whether the calls go through the import table
 * (__imp__Name, the header's dllimport) or to a plain Name that an import
 * library's thunk satisfies (a GetProcAddress host's build). Linked
 * against the import library and run, it exits 0 only on the DLL's
 * answers. It needs no C runtime header, so clang-cl compiles it here. */
#include "corvel/corvel.h"

int main(void) {
  return FreeNetSvReturnInfo(NULL) == CORVEL_NOTHING_RELEASED && DisConnection() == CORVEL_PUSH_DONE
             ? 0
             : 1;
}
