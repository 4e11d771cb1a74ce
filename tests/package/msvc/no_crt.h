/* What the MSVC-ABI test hosts take from Windows, declared by hand: no C
 * runtime and no Windows SDK exist for them here, so they link only
 * Corvel's corvel.lib and import libraries made from kernel32.def and
 * version.def. The entry point is host_entry, which calls host_main and ends
 * the process with its result. */
#ifndef CORVEL_TEST_NO_CRT_H_
#define CORVEL_TEST_NO_CRT_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_IMPORT __declspec(dllimport)
#define HOST_WINAPI __stdcall

typedef struct HostFixedFileInfo {
  unsigned long signature;
  unsigned long structVersion;
  unsigned long fileVersionMS;
  unsigned long fileVersionLS;
  unsigned long productVersionMS;
  unsigned long productVersionLS;
  unsigned long fileFlagsMask;
  unsigned long fileFlags;
  unsigned long fileOS;
  unsigned long fileType;
  unsigned long fileSubtype;
  unsigned long fileDateMS;
  unsigned long fileDateLS;
} HostFixedFileInfo;

HOST_IMPORT void HOST_WINAPI ExitProcess(unsigned int code);
HOST_IMPORT void* HOST_WINAPI GetStdHandle(unsigned long which);
HOST_IMPORT int HOST_WINAPI WriteFile(void* file, const void* bytes, unsigned long size,
                                      unsigned long* written, void* overlapped);
HOST_IMPORT void* HOST_WINAPI GetModuleHandleW(const wchar_t* name);
HOST_IMPORT unsigned long HOST_WINAPI GetModuleFileNameW(void* module, wchar_t* path,
                                                         unsigned long size);
HOST_IMPORT unsigned long HOST_WINAPI GetFileVersionInfoSizeW(const wchar_t* path,
                                                              unsigned long* handle);
HOST_IMPORT int HOST_WINAPI GetFileVersionInfoW(const wchar_t* path, unsigned long handle,
                                                unsigned long size, void* block);
HOST_IMPORT int HOST_WINAPI VerQueryValueW(const void* block, const wchar_t* sub, void** value,
                                           unsigned int* size);

/* Defined by each host. */
int host_main(void);

/* Console output, and the checks' report: "ok" or "FAIL" and the text. */
void host_print(const char* text);
void host_print_wide(const wchar_t* text); /* ASCII characters only */
void host_print_int(long value);
void host_check(int ok, const char* what);
int host_failures(void);

/* What a compiler may call on its own even without a C runtime. */
void* memset(void* to, int value, size_t size);
void* memcpy(void* to, const void* from, size_t size);
int memcmp(const void* a, const void* b, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* CORVEL_TEST_NO_CRT_H_ */
