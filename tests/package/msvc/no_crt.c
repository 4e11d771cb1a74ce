/* Output, checks and the entry point of the MSVC-ABI test hosts. */
#include "no_crt.h"

static int failures = 0;

void* memset(void* to, int value, size_t size) {
  unsigned char* p = (unsigned char*)to;
  while (size-- > 0) *p++ = (unsigned char)value;
  return to;
}

void* memcpy(void* to, const void* from, size_t size) {
  unsigned char* p = (unsigned char*)to;
  const unsigned char* q = (const unsigned char*)from;
  while (size-- > 0) *p++ = *q++;
  return to;
}

int memcmp(const void* a, const void* b, size_t size) {
  const unsigned char* p = (const unsigned char*)a;
  const unsigned char* q = (const unsigned char*)b;
  for (; size > 0; --size, ++p, ++q)
    if (*p != *q) return *p < *q ? -1 : 1;
  return 0;
}

static void write_out(const char* bytes, unsigned long size) {
  unsigned long written = 0;
  WriteFile(GetStdHandle((unsigned long)-11), bytes, size, &written, NULL);
}

void host_print(const char* text) {
  unsigned long size = 0;
  while (text[size] != '\0') ++size;
  write_out(text, size);
}

void host_print_wide(const wchar_t* text) {
  char buffer[128];
  unsigned long size = 0;
  for (; *text != L'\0'; ++text) {
    buffer[size++] = *text < 0x80 ? (char)*text : '?';
    if (size == sizeof buffer) {
      write_out(buffer, size);
      size = 0;
    }
  }
  write_out(buffer, size);
}

void host_print_int(long value) {
  char digits[16];
  int at = (int)sizeof digits;
  unsigned long magnitude = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
  do {
    digits[--at] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[--at] = '-';
  write_out(digits + at, (unsigned long)(sizeof digits - (size_t)at));
}

void host_check(int ok, const char* what) {
  host_print(ok ? "ok    " : "FAIL  ");
  host_print(what);
  host_print("\n");
  if (!ok) ++failures;
}

int host_failures(void) { return failures; }

void __cdecl host_entry(void) {
  int result = host_main();
  if (result == 0 && failures != 0) result = 1;
  host_print(result == 0 ? "PASS\n" : "FAIL\n");
  ExitProcess((unsigned int)result);
}
