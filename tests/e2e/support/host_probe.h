/* What the plain-C test hosts share: pumping the thread's messages, asking
 * the development server's admin endpoint, and counting the process's
 * handles and private memory the way Wine lets them be counted. */
#ifndef CORVEL_TESTS_E2E_HOST_PROBE_H_
#define CORVEL_TESTS_E2E_HOST_PROBE_H_

#include <windows.h>

/* Dispatches the calling thread's messages for `ms` milliseconds. */
void pump_for(DWORD ms);

/* POSTs a JSON body to the development server's admin endpoint; returns the
 * HTTP status, 0 when no answer came. */
DWORD admin_post(const wchar_t* path, const char* body);

/* GETs from the development server's admin endpoint into `answer` (at least
 * one byte; the body is cut to fit and always terminated); returns the HTTP
 * status, 0 when no answer came. */
DWORD admin_get(const wchar_t* path, char* answer, DWORD answer_size);

/* Open handles. Wine answers GetProcessHandleCount with 0, so the handle
 * table is walked: handle values are multiples of 4. */
int open_handles(void);

/* Committed private memory, region by region (what "private bytes" means;
 * Wine's process counters do not follow it). */
long long private_bytes(void);

#endif /* CORVEL_TESTS_E2E_HOST_PROBE_H_ */
