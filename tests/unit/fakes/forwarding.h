#ifndef CORVEL_TESTS_UNIT_FAKES_FORWARDING_H_
#define CORVEL_TESTS_UNIT_FAKES_FORWARDING_H_

// One forwarding base per platform service, after LevelDB's EnvWrapper: every
// call goes on to a target, by default the service installed when the object
// is made (the platform's own unless a test installed another), so fakes
// stack. A fake derives from one and overrides only the calls it changes,
// calling the base for the rest.

#include <cstdint>
#include <type_traits>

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
#include "platform/wide_string.h"

namespace corvel::fakes {

class ForwardingThreads : public platform::Threads {
 public:
  ForwardingThreads() : ForwardingThreads(platform::GetThreads()) {}
  explicit ForwardingThreads(platform::Threads& target) : target_(target) {}

  platform::ThreadHandle StartThread(platform::ThreadStart start, void* argument) override {
    return target_.StartThread(start, argument);
  }
  platform::WaitResult WaitForThread(platform::ThreadHandle thread,
                                     std::uint32_t milliseconds) override {
    return target_.WaitForThread(thread, milliseconds);
  }
  bool SuspendThread(platform::ThreadHandle thread) override {
    return target_.SuspendThread(thread);
  }
  bool TerminateThread(platform::ThreadHandle thread, std::uint32_t exitCode) override {
    return target_.TerminateThread(thread, exitCode);
  }
  bool ThreadExitCode(platform::ThreadHandle thread, std::uint32_t* exitCode) override {
    return target_.ThreadExitCode(thread, exitCode);
  }
  void CloseThread(platform::ThreadHandle thread) override { target_.CloseThread(thread); }
  platform::EventHandle CreateAutoResetEvent(bool initiallySignaled) override {
    return target_.CreateAutoResetEvent(initiallySignaled);
  }
  bool RaiseEvent(platform::EventHandle event) override { return target_.RaiseEvent(event); }
  platform::WaitResult WaitForEvent(platform::EventHandle event,
                                    std::uint32_t milliseconds) override {
    return target_.WaitForEvent(event, milliseconds);
  }
  void CloseEvent(platform::EventHandle event) override { target_.CloseEvent(event); }
  void SleepFor(std::uint32_t milliseconds) override { target_.SleepFor(milliseconds); }

 private:
  platform::Threads& target_;
};

class ForwardingInternet : public platform::Internet {
 public:
  ForwardingInternet() : ForwardingInternet(platform::GetInternet()) {}
  explicit ForwardingInternet(platform::Internet& target) : target_(target) {}

  platform::InternetHandle OpenRoot(const WChar* agent, std::uint32_t accessType,
                                    const WChar* proxy, const WChar* proxyBypass,
                                    std::uint32_t flags) override {
    return target_.OpenRoot(agent, accessType, proxy, proxyBypass, flags);
  }
  platform::InternetHandle Connect(platform::InternetHandle root, const WChar* host,
                                   std::uint16_t port, const WChar* userName,
                                   const WChar* password, std::uint32_t service,
                                   std::uint32_t flags, std::uintptr_t context) override {
    return target_.Connect(root, host, port, userName, password, service, flags, context);
  }
  platform::InternetHandle OpenRequest(platform::InternetHandle connection, const WChar* verb,
                                       const WChar* path, const WChar* version,
                                       const WChar* referrer, const WChar* const* acceptTypes,
                                       std::uint32_t flags, std::uintptr_t context) override {
    return target_.OpenRequest(connection, verb, path, version, referrer, acceptTypes, flags,
                               context);
  }
  bool AddRequestHeadersWide(platform::InternetHandle request, const WChar* headers,
                             std::uint32_t length, std::uint32_t modifiers) override {
    return target_.AddRequestHeadersWide(request, headers, length, modifiers);
  }
  bool AddRequestHeadersNarrow(platform::InternetHandle request, const char* headers,
                               std::uint32_t length, std::uint32_t modifiers) override {
    return target_.AddRequestHeadersNarrow(request, headers, length, modifiers);
  }
  bool SendRequest(platform::InternetHandle request, const WChar* headers,
                   std::uint32_t headersLength, const void* body,
                   std::uint32_t bodyLength) override {
    return target_.SendRequest(request, headers, headersLength, body, bodyLength);
  }
  bool QueryInfoWide(platform::InternetHandle request, std::uint32_t infoLevel, void* buffer,
                     std::uint32_t* bufferLength, std::uint32_t* index) override {
    return target_.QueryInfoWide(request, infoLevel, buffer, bufferLength, index);
  }
  bool QueryInfoNarrow(platform::InternetHandle request, std::uint32_t infoLevel, void* buffer,
                       std::uint32_t* bufferLength, std::uint32_t* index) override {
    return target_.QueryInfoNarrow(request, infoLevel, buffer, bufferLength, index);
  }
  bool ReadData(platform::InternetHandle file, void* buffer, std::uint32_t toRead,
                std::uint32_t* bytesRead) override {
    return target_.ReadData(file, buffer, toRead, bytesRead);
  }
  bool QueryDataAvailable(platform::InternetHandle file, std::uint32_t* bytesAvailable) override {
    return target_.QueryDataAvailable(file, bytesAvailable);
  }
  bool CloseHandle(platform::InternetHandle handle) override {
    return target_.CloseHandle(handle);
  }
  bool SetNumericOption(platform::InternetHandle handle, std::uint32_t option,
                        std::uint32_t value) override {
    return target_.SetNumericOption(handle, option, value);
  }
  platform::InternetTimerHandle StartTimer(std::uint32_t milliseconds,
                                           platform::InternetTimerExpiry expire,
                                           void* context) override {
    return target_.StartTimer(milliseconds, expire, context);
  }
  void CancelTimer(platform::InternetTimerHandle timer) override { target_.CancelTimer(timer); }
  bool RunOnOwnThread(std::uint32_t (*work)(void* context), void* context) override {
    return target_.RunOnOwnThread(work, context);
  }
  platform::InternetHandle OpenUrl(platform::InternetHandle root, const WChar* url,
                                   const WChar* headers, std::uint32_t headersLength,
                                   std::uint32_t flags, std::uintptr_t context) override {
    return target_.OpenUrl(root, url, headers, headersLength, flags, context);
  }
  std::uint32_t ErrorDialog(platform::WindowHandle parent, platform::InternetHandle request,
                            std::uint32_t error, std::uint32_t flags, void** data) override {
    return target_.ErrorDialog(parent, request, error, flags, data);
  }
  platform::WindowHandle DesktopWindow() override { return target_.DesktopWindow(); }
  std::uint32_t LastError() override { return target_.LastError(); }
  void SetLastErrorCode(std::uint32_t error) override { target_.SetLastErrorCode(error); }

 private:
  platform::Internet& target_;
};

class ForwardingUrlServices : public platform::UrlServices {
 public:
  ForwardingUrlServices() : ForwardingUrlServices(platform::GetUrlServices()) {}
  explicit ForwardingUrlServices(platform::UrlServices& target) : target_(target) {}

  bool CrackUrl(const WChar* url, std::uint32_t length, bool decode,
                platform::UrlParts& parts) override {
    return target_.CrackUrl(url, length, decode, parts);
  }
  bool UnescapeInPlace(WChar* buffer, std::uint32_t capacity) override {
    return target_.UnescapeInPlace(buffer, capacity);
  }

 private:
  platform::UrlServices& target_;
};

class ForwardingSockets : public platform::Sockets {
 public:
  ForwardingSockets() : ForwardingSockets(platform::GetSockets()) {}
  explicit ForwardingSockets(platform::Sockets& target) : target_(target) {}

  int Startup(std::uint16_t version) override { return target_.Startup(version); }
  int Cleanup() override { return target_.Cleanup(); }
  platform::SocketHandle OpenTcpSocket() override { return target_.OpenTcpSocket(); }
  int CloseSocket(platform::SocketHandle socket) override { return target_.CloseSocket(socket); }
  int SetNonBlocking(platform::SocketHandle socket, bool on) override {
    return target_.SetNonBlocking(socket, on);
  }
  int SetKeepAlive(platform::SocketHandle socket, std::uint32_t idleMs,
                   std::uint32_t intervalMs) override {
    return target_.SetKeepAlive(socket, idleMs, intervalMs);
  }
  bool ResolveIPv4(const char* name, std::uint32_t* address) override {
    return target_.ResolveIPv4(name, address);
  }
  int Connect(platform::SocketHandle socket, std::uint32_t address, std::uint16_t port) override {
    return target_.Connect(socket, address, port);
  }
  int Select(platform::SocketHandle socket, platform::SelectSet set, std::int32_t seconds,
             std::int32_t microseconds) override {
    return target_.Select(socket, set, seconds, microseconds);
  }
  std::int32_t PendingError(platform::SocketHandle socket) override {
    return target_.PendingError(socket);
  }
  int Send(platform::SocketHandle socket, const void* bytes, int length) override {
    return target_.Send(socket, bytes, length);
  }
  int Recv(platform::SocketHandle socket, void* buffer, int capacity) override {
    return target_.Recv(socket, buffer, capacity);
  }
  std::int32_t LastError() override { return target_.LastError(); }

 private:
  platform::Sockets& target_;
};

class ForwardingMessageWindows : public platform::MessageWindows {
 public:
  ForwardingMessageWindows() : ForwardingMessageWindows(platform::GetMessageWindows()) {}
  explicit ForwardingMessageWindows(platform::MessageWindows& target) : target_(target) {}

  platform::WindowHandle CreateMessageWindow(platform::MessageSink* sink) override {
    return target_.CreateMessageWindow(sink);
  }
  bool DestroyMessageWindow(platform::WindowHandle window) override {
    return target_.DestroyMessageWindow(window);
  }
  bool UnregisterWindowClass() override { return target_.UnregisterWindowClass(); }
  bool IsWindow(platform::WindowHandle window) override { return target_.IsWindow(window); }
  bool PostMessageNarrow(platform::WindowHandle window, std::uint32_t message,
                         std::uintptr_t wParam, std::intptr_t lParam) override {
    return target_.PostMessageNarrow(window, message, wParam, lParam);
  }
  bool PostMessageWide(platform::WindowHandle window, std::uint32_t message,
                       std::uintptr_t wParam, std::intptr_t lParam) override {
    return target_.PostMessageWide(window, message, wParam, lParam);
  }
  bool SetTimer(platform::WindowHandle window, std::uintptr_t id,
                std::uint32_t milliseconds) override {
    return target_.SetTimer(window, id, milliseconds);
  }
  bool KillTimer(platform::WindowHandle window, std::uintptr_t id) override {
    return target_.KillTimer(window, id);
  }
  int DispatchPendingMessages(std::uint32_t milliseconds) override {
    return target_.DispatchPendingMessages(milliseconds);
  }

 private:
  platform::MessageWindows& target_;
};

class ForwardingHostModules : public platform::HostModules {
 public:
  ForwardingHostModules() : ForwardingHostModules(platform::GetHostModules()) {}
  explicit ForwardingHostModules(platform::HostModules& target) : target_(target) {}

  std::int32_t OpenKeyForReading(platform::RegistryRoot root, const WChar* subKey,
                                 platform::RegistryKey* key) override {
    return target_.OpenKeyForReading(root, subKey, key);
  }
  std::int32_t QueryValue(platform::RegistryKey key, const WChar* name, std::uint32_t* type,
                          void* data, std::uint32_t* size) override {
    return target_.QueryValue(key, name, type, data, size);
  }
  std::int32_t CloseKey(platform::RegistryKey key) override { return target_.CloseKey(key); }
  bool AppendPathComponent(WChar* path, const WChar* more) override {
    return target_.AppendPathComponent(path, more);
  }
  platform::ModuleHandle FindLoadedModule(const WChar* path) override {
    return target_.FindLoadedModule(path);
  }
  platform::ModuleHandle AcquireLoadedModule(const WChar* path) override {
    return target_.AcquireLoadedModule(path);
  }
  void ReleaseModule(platform::ModuleHandle module) override { target_.ReleaseModule(module); }
  platform::ExportAddress FindExport(platform::ModuleHandle module, const char* name) override {
    return target_.FindExport(module, name);
  }

 private:
  platform::HostModules& target_;
};

class ForwardingSystem : public platform::System {
 public:
  ForwardingSystem() : ForwardingSystem(platform::GetSystem()) {}
  explicit ForwardingSystem(platform::System& target) : target_(target) {}

  std::uint32_t TickCount() override { return target_.TickCount(); }
  std::uint32_t CurrentThreadId() override { return target_.CurrentThreadId(); }
  std::int64_t UnixTimeSeconds() override { return target_.UnixTimeSeconds(); }
  int HostName(char* buffer, int size) override { return target_.HostName(buffer, size); }

 private:
  platform::System& target_;
};

class ForwardingSystemInfo : public platform::SystemInfo {
 public:
  ForwardingSystemInfo() : ForwardingSystemInfo(platform::GetSystemInfo()) {}
  explicit ForwardingSystemInfo(platform::SystemInfo& target) : target_(target) {}

  bool OsVersion(std::uint32_t* major, std::uint32_t* minor) override {
    return target_.OsVersion(major, minor);
  }
  std::uint32_t ModuleFileName(platform::ModuleHandle module, WChar* buffer,
                               std::uint32_t capacity) override {
    return target_.ModuleFileName(module, buffer, capacity);
  }
  std::uint32_t FileVersionInfoSize(const WChar* path) override {
    return target_.FileVersionInfoSize(path);
  }
  bool FileVersionInfo(const WChar* path, std::uint32_t size, void* block) override {
    return target_.FileVersionInfo(path, size, block);
  }
  bool QueryVersionValue(const void* block, const WChar* subBlock, const void** value,
                         std::uint32_t* length) override {
    return target_.QueryVersionValue(block, subBlock, value, length);
  }
  std::int32_t ShellGetValue(platform::RegistryRoot root, const WChar* subKey, const WChar* name,
                             std::uint32_t* type, void* data, std::uint32_t* size) override {
    return target_.ShellGetValue(root, subKey, name, type, data, size);
  }

 private:
  platform::SystemInfo& target_;
};

class ForwardingDataProtection : public platform::DataProtection {
 public:
  ForwardingDataProtection() : ForwardingDataProtection(platform::GetDataProtection()) {}
  explicit ForwardingDataProtection(platform::DataProtection& target) : target_(target) {}

  bool Protect(const void* data, std::uint32_t size, std::uint32_t flags, void** blob,
               std::uint32_t* blobSize) override {
    return target_.Protect(data, size, flags, blob, blobSize);
  }
  void FreeBlob(void* blob) override { target_.FreeBlob(blob); }

 private:
  platform::DataProtection& target_;
};

class ForwardingCodePages : public platform::CodePages {
 public:
  ForwardingCodePages() : ForwardingCodePages(platform::GetCodePages()) {}
  explicit ForwardingCodePages(platform::CodePages& target) : target_(target) {}

  int MultiByteToWide(platform::CodePage page, const char* text, int length, WChar* out,
                      int capacity) override {
    return target_.MultiByteToWide(page, text, length, out, capacity);
  }
  int WideToMultiByte(platform::CodePage page, const WChar* text, int length, char* out,
                      int capacity) override {
    return target_.WideToMultiByte(page, text, length, out, capacity);
  }

 private:
  platform::CodePages& target_;
};

// Each forwards every call: a call added to an interface breaks the build here.
static_assert(!std::is_abstract_v<ForwardingThreads>);
static_assert(!std::is_abstract_v<ForwardingInternet>);
static_assert(!std::is_abstract_v<ForwardingUrlServices>);
static_assert(!std::is_abstract_v<ForwardingSockets>);
static_assert(!std::is_abstract_v<ForwardingMessageWindows>);
static_assert(!std::is_abstract_v<ForwardingHostModules>);
static_assert(!std::is_abstract_v<ForwardingSystem>);
static_assert(!std::is_abstract_v<ForwardingSystemInfo>);
static_assert(!std::is_abstract_v<ForwardingDataProtection>);
static_assert(!std::is_abstract_v<ForwardingCodePages>);

}  // namespace corvel::fakes

#endif  // CORVEL_TESTS_UNIT_FAKES_FORWARDING_H_
