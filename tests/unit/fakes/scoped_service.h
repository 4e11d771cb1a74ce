#ifndef CORVEL_TESTS_UNIT_FAKES_SCOPED_SERVICE_H_
#define CORVEL_TESTS_UNIT_FAKES_SCOPED_SERVICE_H_

#include "platform/code_page.h"
#include "platform/data_protection.h"
#include "platform/host_modules.h"
#include "platform/internet.h"
#include "platform/message_window.h"
#include "platform/sockets.h"
#include "platform/system.h"
#include "platform/system_info.h"
#include "platform/threads.h"
#include "platform/url_services.h"

namespace corvel::fakes {

// The Set...ForTesting installer of each platform service, by its type.
inline platform::Threads* InstallForTesting(platform::Threads* s) {
  return platform::SetThreadsForTesting(s);
}
inline platform::Internet* InstallForTesting(platform::Internet* s) {
  return platform::SetInternetForTesting(s);
}
inline platform::UrlServices* InstallForTesting(platform::UrlServices* s) {
  return platform::SetUrlServicesForTesting(s);
}
inline platform::Sockets* InstallForTesting(platform::Sockets* s) {
  return platform::SetSocketsForTesting(s);
}
inline platform::MessageWindows* InstallForTesting(platform::MessageWindows* s) {
  return platform::SetMessageWindowsForTesting(s);
}
inline platform::HostModules* InstallForTesting(platform::HostModules* s) {
  return platform::SetHostModulesForTesting(s);
}
inline platform::System* InstallForTesting(platform::System* s) {
  return platform::SetSystemForTesting(s);
}
inline platform::SystemInfo* InstallForTesting(platform::SystemInfo* s) {
  return platform::SetSystemInfoForTesting(s);
}
inline platform::DataProtection* InstallForTesting(platform::DataProtection* s) {
  return platform::SetDataProtectionForTesting(s);
}
inline platform::CodePages* InstallForTesting(platform::CodePages* s) {
  return platform::SetCodePagesForTesting(s);
}

// Installs `replacement` as the process's `Service` for the lifetime of the
// object, then puts back whatever was installed before. Declare it after
// the fake it installs, so the fake is uninstalled before it goes:
//   fakes::FakeSystem system_;
//   fakes::ScopedService<platform::System> installed_system_{system_};
// Like the installers it calls, not safe while other threads use the service.
template <typename Service>
class ScopedService {
 public:
  explicit ScopedService(Service& replacement)
      : previous_(InstallForTesting(&replacement)) {}
  ScopedService(const ScopedService&) = delete;
  ScopedService& operator=(const ScopedService&) = delete;
  ~ScopedService() { InstallForTesting(previous_); }

 private:
  Service* const previous_;
};

}  // namespace corvel::fakes

#endif  // CORVEL_TESTS_UNIT_FAKES_SCOPED_SERVICE_H_
