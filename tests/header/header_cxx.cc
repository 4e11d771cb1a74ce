// The public header as a C++ host sees it, with every warning an error.
#include "corvel/corvel.h"

#include <type_traits>

static_assert(std::is_same<decltype(&AllocNetSessionData), NetSessionData* (CORVEL_CALL*)(int32_t)>::value,
              "AllocNetSessionData has C linkage and its documented signature");

int corvel_header_cxx_check() { return static_cast<int>(sizeof(NetAppString)) + CORVEL_OK; }
