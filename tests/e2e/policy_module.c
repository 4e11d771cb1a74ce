/* A stand-in for the host's reporting-policy module, loaded by a test host
 * under the name the library looks for. The test sets its answer. */
#include <windows.h>

static volatile LONG g_answer = 1;
static volatile LONG g_calls = 0;
static volatile LONG g_last_category = -1;

__declspec(dllexport) int __cdecl CanReportURL(const wchar_t* url, int category, int fallback,
                                               int* reason) {
  (void)url;
  (void)fallback;
  InterlockedIncrement(&g_calls);
  InterlockedExchange(&g_last_category, category);
  if (reason != NULL) *reason = 0;
  return (int)g_answer;
}

__declspec(dllexport) void __cdecl SetPolicyAnswer(int answer) {
  InterlockedExchange(&g_answer, answer);
}

__declspec(dllexport) int __cdecl PolicyCalls(void) { return (int)g_calls; }

__declspec(dllexport) int __cdecl PolicyLastCategory(void) { return (int)g_last_category; }
