// The Windows code pages: MultiByteToWideChar and WideCharToMultiByte with
// no flags and no default character, so the system's own replacements apply.

#include <windows.h>

#include <new>

#include "platform/code_page.h"
#include "platform/never_destroyed.h"

namespace corvel::platform {
namespace {

UINT ToWindowsCodePage(CodePage page) { return page == CodePage::kUtf8 ? CP_UTF8 : CP_ACP; }

class Win32CodePages final : public CodePages {
 public:
  int MultiByteToWide(CodePage page, const char* text, int length, WChar* out,
                      int capacity) override {
    // The interface treats a null buffer as a size query; Windows would
    // reject a null buffer with a non-zero capacity.
    if (out == nullptr) {
      capacity = 0;
    }
    return ::MultiByteToWideChar(ToWindowsCodePage(page), 0, text, length,
                                 capacity > 0 ? out : nullptr, capacity);
  }

  int WideToMultiByte(CodePage page, const WChar* text, int length, char* out,
                      int capacity) override {
    if (out == nullptr) {
      capacity = 0;
    }
    return ::WideCharToMultiByte(ToWindowsCodePage(page), 0, text, length,
                                 capacity > 0 ? out : nullptr, capacity, nullptr, nullptr);
  }
};

}  // namespace

CodePages& PlatformCodePages() {
  static NeverDestroyed<Win32CodePages> code_pages;
  return code_pages.get();
}

}  // namespace corvel::platform
