#ifndef CORVEL_PLATFORM_CODE_PAGE_H_
#define CORVEL_PLATFORM_CODE_PAGE_H_

#include "platform/wide_string.h"

namespace corvel::platform {

enum class CodePage {
  kAnsi,  // the system's ANSI code page (CP_ACP); Windows-1252 natively
  kUtf8,  // CP_UTF8
};

// Code-page conversion, mirroring MultiByteToWideChar and WideCharToMultiByte
// called with no flags and no default character. Safe from any thread.
class CodePages {
 public:
  CodePages() = default;
  CodePages(const CodePages&) = delete;
  CodePages& operator=(const CodePages&) = delete;
  virtual ~CodePages() = default;

  // Converts `length` bytes of `text` (a length of -1 means up to and
  // including its terminator). With a null `out` or a `capacity` of 0 it
  // returns the number of wide characters the result needs; otherwise it
  // writes at most `capacity` of them and returns how many. 0 on failure.
  virtual int MultiByteToWide(CodePage page, const char* text, int length, WChar* out,
                              int capacity) = 0;

  // The same in the other direction, counting bytes of output.
  virtual int WideToMultiByte(CodePage page, const WChar* text, int length, char* out,
                              int capacity) = 0;
};

// The conversions in use: the platform's own unless a test installed others.
CodePages& GetCodePages();

// Installs `replacement` (null restores the platform's own) and returns the
// one it replaces. For tests; not safe while other threads convert.
CodePages* SetCodePagesForTesting(CodePages* replacement);

// The platform's own conversions, defined by the backend the build compiles.
CodePages& PlatformCodePages();

}  // namespace corvel::platform

#endif  // CORVEL_PLATFORM_CODE_PAGE_H_
