#ifndef CORVEL_HTTP_PERMISSION_GATE_H_
#define CORVEL_HTTP_PERMISSION_GATE_H_

#include <cstdint>

#include "platform/host_modules.h"
#include "platform/internet.h"
#include "platform/wide_string.h"

namespace corvel {

// What a caller asks the permission gate before any network use.
struct NetPermitRequest {
  static constexpr std::int32_t kCategoryDataApi = 7;
  static constexpr std::int32_t kCategoryLocator = 8;
  static constexpr std::int32_t kCategoryProxyCheck = 9;

  static constexpr std::int32_t kFallbackRefuse = 0;
  static constexpr std::int32_t kFallbackPermit = 1;

  // Reasons the gate writes; the policy module may write others.
  static constexpr std::int32_t kReasonAsked = 0;          // the policy module answered
  static constexpr std::int32_t kReasonEmptyUrl = 101;     // the URL starts with NUL
  static constexpr std::int32_t kReasonNoModule = 201;     // the policy module is not loaded
  static constexpr std::int32_t kReasonNoExport = 203;     // it has no CanReportURL export

  WString url;                       // an empty URL is always refused
  std::int32_t category = 0;         // kind of traffic, passed to the policy module
  std::int32_t fallbackPolicy = 0;   // without a policy module: 0 refuse, 1 permit
  std::int32_t reason = 0;           // written by the gate: 0, 101, 201 or 203
};

// The policy module's export: nonzero permits traffic for `url`. It may
// write `*reason`.
using CanReportUrlFunction = std::int32_t(CORVEL_CDECL*)(const WChar* url, std::int32_t category,
                                                         std::int32_t fallbackPolicy,
                                                         std::int32_t* reason);

// The name of the host's policy module, beside the host's executable, and
// where the host records that folder (under HKEY_LOCAL_MACHINE, in a key
// that 64-bit Windows shares between its registry views: both DLLs read one
// entry).
inline constexpr WChar kPolicyModuleName[] = CORVEL_W("statistic.dll");
inline constexpr WChar kHostAppPathKey[] =
    CORVEL_W("Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Quillon 3.exe");
inline constexpr WChar kHostAppPathValue[] = CORVEL_W("Path");
inline constexpr char kPolicyExportName[] = "CanReportURL";

// Whether traffic for `request.url` is allowed: an empty URL never is; else
// the host's policy module decides when the host has loaded it and it
// exports CanReportURL, and the fallback policy decides when not. May write
// `request.reason`. Safe from any thread. The host's folder is read from
// the registry at every call until a module is found there; from then on
// that path is kept. The module itself, and its export, are looked up at
// every call, and a reference on the module is held while the export runs,
// so the host may unload it whenever it likes.
bool IsNetworkPermitted(NetPermitRequest& request);

// InternetOpenW behind the gate: when the request is permitted, what
// InternetOpenW returns for the other arguments; otherwise null with the
// thread's last error set to ERROR_INTERNET_CANNOT_CONNECT, and WinINet is
// not called. The caller owns the handle and closes it with CloseHandle.
platform::InternetHandle OpenPermittedInternet(NetPermitRequest& request, const WChar* agent,
                                               std::uint32_t accessType, const WChar* proxy,
                                               const WChar* proxyBypass, std::uint32_t flags);

// Forgets the kept module path, as if the library had just been loaded.
// For tests only; not safe while the gate is in use.
void ResetPermissionGateForTesting();

}  // namespace corvel

#endif  // CORVEL_HTTP_PERMISSION_GATE_H_
