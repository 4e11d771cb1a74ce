// A C++ host built with clang-cl for the MSVC ABI and linked by lld-link with
// its defaults (on x86 /SAFESEH among them) against the SDK's corvel.lib.
// Checks that the loaded Corvel.dll is the version the header names, then sets a
// switch over HTTPS and reads the list back over HTTP, the list released by
// its owner's destructor through FreeNetAppStatus2.
#include "corvel/corvel.h"
#include "no_crt.h"

namespace {

constexpr wchar_t kApp[] = L"sdk.msvc.cpp-host";
constexpr wchar_t kToken[] = L"sdk-msvc-cpp-host";
constexpr int32_t kStatus = 41;

bool SameText(const wchar_t* a, const wchar_t* b) {
  for (; *a != L'\0' && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

void PrintResult(const char* call, int32_t result) {
  host_print(call);
  host_print(" -> ");
  host_print_int(result);
  host_print("\n");
}

// An array from IncrementGetAppStat2, released once, by its owner.
class SwitchList {
 public:
  SwitchList() = default;
  SwitchList(const SwitchList&) = delete;
  SwitchList& operator=(const SwitchList&) = delete;
  ~SwitchList() {
    if (items_ != nullptr) {
      host_check(FreeNetAppStatus2(items_) == CORVEL_RELEASED,
                 "FreeNetAppStatus2 releases the list (in the owner's destructor)");
    }
  }

  int32_t Fetch(const wchar_t* app, const wchar_t* token, CorvelBool https) {
    return IncrementGetAppStat2(app, token, &items_, &count_, https);
  }
  const NetAppStatus2* Find(const wchar_t* name) const {
    for (int32_t i = 0; items_ != nullptr && i < count_; ++i) {
      if (SameText(items_[i].name, name)) return &items_[i];
    }
    return nullptr;
  }
  int32_t count() const { return count_; }

 private:
  NetAppStatus2* items_ = nullptr;
  int32_t count_ = 0;
};

template <typename T, size_t N>
constexpr unsigned long CountOf(const T (&)[N]) {
  return static_cast<unsigned long>(N);
}

void CheckLoadedVersion() {
  static unsigned char block[8192];
  static wchar_t path[260];
  void* module = GetModuleHandleW(L"Corvel.dll");
  unsigned long handle = 0;
  if (module == nullptr || GetModuleFileNameW(module, path, CountOf(path)) == 0) {
    host_check(0, "Corvel.dll is loaded");
    return;
  }
  const unsigned long size = GetFileVersionInfoSizeW(path, &handle);
  void* value = nullptr;
  unsigned int value_size = 0;
  if (size == 0 || size > sizeof block || !GetFileVersionInfoW(path, 0, size, block) ||
      !VerQueryValueW(block, L"\\", &value, &value_size) || value == nullptr) {
    host_check(0, "Corvel.dll carries a version resource");
    return;
  }
  const auto* fixed = static_cast<const HostFixedFileInfo*>(value);
  constexpr unsigned long kMs = (CORVEL_VERSION_MAJOR << 16) | CORVEL_VERSION_MINOR;
  constexpr unsigned long kLs = static_cast<unsigned long>(CORVEL_VERSION_PATCH) << 16;
  host_print("header " CORVEL_VERSION_STRING ", DLL ");
  host_print_int(static_cast<long>(fixed->fileVersionMS >> 16));
  host_print(".");
  host_print_int(static_cast<long>(fixed->fileVersionMS & 0xFFFF));
  host_print(".");
  host_print_int(static_cast<long>(fixed->fileVersionLS >> 16));
  host_print(".");
  host_print_int(static_cast<long>(fixed->fileVersionLS & 0xFFFF));
  host_print("\n");
  host_check(fixed->fileVersionMS == kMs && fixed->fileVersionLS == kLs &&
                 fixed->productVersionMS == kMs && fixed->productVersionLS == kLs,
             "the DLL's file and product versions are the header's CORVEL_VERSION_*");
}

}  // namespace

extern "C" int host_main(void) {
  CheckLoadedVersion();

  int32_t result = IncrementEnableApp2(kApp, kToken, kStatus, /*useHttps=*/1);
  PrintResult("IncrementEnableApp2 over HTTPS", result);
  host_check(result == CORVEL_OK, "the switch is set and the answer verified");

  {
    SwitchList list;
    result = list.Fetch(kApp, kToken, /*useHttps=*/0);
    PrintResult("IncrementGetAppStat2 over HTTP", result);
    const NetAppStatus2* mine = list.Find(kApp);
    host_check(result == CORVEL_OK && mine != nullptr && mine->status == kStatus,
               "the list holds the switch with the status set");
  }
  host_check(FreeNetAppStatus2(nullptr) == CORVEL_RELEASED, "FreeNetAppStatus2(nullptr) is allowed");
  return 0;
}
