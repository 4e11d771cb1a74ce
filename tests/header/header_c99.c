/* The public header as a C99 host sees it, with every warning an error. */
#include "corvel/corvel.h"

int corvel_header_c99_check(void) { return (int)sizeof(NetSessionData) + CORVEL_OK; }
