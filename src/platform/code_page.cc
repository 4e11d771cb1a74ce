#include "platform/code_page.h"

#include "platform/service_slot.h"

namespace corvel::platform {
namespace {
ServiceSlot<CodePages, PlatformCodePages> g_code_pages;
}  // namespace

CodePages& GetCodePages() { return g_code_pages.Get(); }
CodePages* SetCodePagesForTesting(CodePages* replacement) { return g_code_pages.Replace(replacement); }

}  // namespace corvel::platform
