// WinINet itself, plus GetDesktopWindow and the thread's last error. Each
// method is the one Windows call it names; DWORD in-out values pass through
// locals because DWORD is unsigned long here, not std::uint32_t.

#include <windows.h>
#include <wininet.h>

#include <new>

#include "platform/internet.h"
#include "platform/never_destroyed.h"
#include "platform/threads.h"
#include "platform/timer_thread.h"

namespace corvel::platform {
namespace {

// This module, from the linker: asking the loader for it would take the
// loader's lock on every exchange.
extern "C" IMAGE_DOS_HEADER __ImageBase;

struct PoolWork {
  std::uint32_t (*work)(void* context);
  void* context;
};

void CALLBACK RunPoolWork(PTP_CALLBACK_INSTANCE, void* argument) {
  const PoolWork job = *static_cast<PoolWork*>(argument);
  delete static_cast<PoolWork*>(argument);
  job.work(job.context);
}

// Runs `work` on a thread of the process's pool, which is made once and
// then reused: a thread of its own for every exchange would cost over a
// millisecond each under Wine. The pool keeps this module loaded while the
// work runs, and may add threads, as the work may wait on the network for
// long. False when the pool cannot take it.
bool SubmitToPool(std::uint32_t (*work)(void* context), void* context) {
  const auto module = reinterpret_cast<HMODULE>(&__ImageBase);
  auto* job = new (std::nothrow) PoolWork{work, context};
  if (job == nullptr) return false;
  TP_CALLBACK_ENVIRON environment;
  InitializeThreadpoolEnvironment(&environment);
  SetThreadpoolCallbackRunsLong(&environment);
  SetThreadpoolCallbackLibrary(&environment, module);
  const bool submitted = TrySubmitThreadpoolCallback(&RunPoolWork, job, &environment) != FALSE;
  DestroyThreadpoolEnvironment(&environment);
  if (!submitted) delete job;
  return submitted;
}

static_assert(kInternetOpenTypePreconfig == INTERNET_OPEN_TYPE_PRECONFIG);
static_assert(kInternetOpenTypeDirect == INTERNET_OPEN_TYPE_DIRECT);
static_assert(kInternetServiceHttp == INTERNET_SERVICE_HTTP);
static_assert(kInternetFlagReload == INTERNET_FLAG_RELOAD);
static_assert(kInternetFlagNoCacheWrite == INTERNET_FLAG_NO_CACHE_WRITE);
static_assert(kInternetFlagSecure == INTERNET_FLAG_SECURE);
static_assert(kInternetFlagKeepConnection == INTERNET_FLAG_KEEP_CONNECTION);
static_assert(kInternetFlagNoCookies == INTERNET_FLAG_NO_COOKIES);
static_assert(kInternetFlagNoAuth == INTERNET_FLAG_NO_AUTH);
static_assert(kInternetFlagNoUi == INTERNET_FLAG_NO_UI);
static_assert(kHttpAddReqFlagAdd == HTTP_ADDREQ_FLAG_ADD);
static_assert(kHttpAddReqFlagReplace == HTTP_ADDREQ_FLAG_REPLACE);
static_assert(kTextToTerminator == static_cast<DWORD>(-1L));
static_assert(kHttpQueryContentLength == HTTP_QUERY_CONTENT_LENGTH);
static_assert(kHttpQueryStatusCode == HTTP_QUERY_STATUS_CODE);
static_assert(kHttpQueryCustom == HTTP_QUERY_CUSTOM);
static_assert(kFlagsErrorUiFilterForErrors == FLAGS_ERROR_UI_FILTER_FOR_ERRORS);
static_assert(kFlagsErrorUiFlagsChangeOptions == FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS);
static_assert(kFlagsErrorUiFlagsGenerateData == FLAGS_ERROR_UI_FLAGS_GENERATE_DATA);
static_assert(kErrorSuccess == ERROR_SUCCESS);
static_assert(kErrorInvalidHandle == ERROR_INVALID_HANDLE);
static_assert(kErrorInvalidParameter == ERROR_INVALID_PARAMETER);
static_assert(kErrorCallNotImplemented == ERROR_CALL_NOT_IMPLEMENTED);
static_assert(kErrorNotEnoughMemory == ERROR_NOT_ENOUGH_MEMORY);
static_assert(kErrorInsufficientBuffer == ERROR_INSUFFICIENT_BUFFER);
static_assert(kErrorCancelled == ERROR_CANCELLED);
static_assert(kErrorInternetTimeout == ERROR_INTERNET_TIMEOUT);
static_assert(kErrorInternetOperationCancelled == ERROR_INTERNET_OPERATION_CANCELLED);
static_assert(kInternetOptionConnectTimeout == INTERNET_OPTION_CONNECT_TIMEOUT);
static_assert(kInternetOptionSendTimeout == INTERNET_OPTION_SEND_TIMEOUT);
static_assert(kInternetOptionReceiveTimeout == INTERNET_OPTION_RECEIVE_TIMEOUT);
static_assert(kErrorInternetNameNotResolved == ERROR_INTERNET_NAME_NOT_RESOLVED);
static_assert(kErrorInternetIncorrectPassword == ERROR_INTERNET_INCORRECT_PASSWORD);
static_assert(kErrorInternetCannotConnect == ERROR_INTERNET_CANNOT_CONNECT);
static_assert(kErrorInternetConnectionAborted == ERROR_INTERNET_CONNECTION_ABORTED);
static_assert(kErrorInternetConnectionReset == ERROR_INTERNET_CONNECTION_RESET);
static_assert(kErrorInternetForceRetry == ERROR_INTERNET_FORCE_RETRY);
static_assert(kErrorHttpHeaderNotFound == ERROR_HTTP_HEADER_NOT_FOUND);
static_assert(kErrorInternetSecurityChannelError == ERROR_INTERNET_SECURITY_CHANNEL_ERROR);

HINTERNET Native(InternetHandle handle) { return reinterpret_cast<HINTERNET>(handle); }
InternetHandle Opaque(HINTERNET handle) { return reinterpret_cast<InternetHandle>(handle); }

// Runs a query with DWORD copies of the in-out values and writes them back.
template <typename Query>
bool QueryWith(std::uint32_t* bufferLength, std::uint32_t* index, Query query) {
  DWORD length = bufferLength != nullptr ? *bufferLength : 0;
  DWORD position = index != nullptr ? *index : 0;
  const BOOL ok = query(bufferLength != nullptr ? &length : nullptr,
                        index != nullptr ? &position : nullptr);
  if (bufferLength != nullptr) *bufferLength = length;
  if (index != nullptr) *index = position;
  return ok != FALSE;
}

// On the pool, or a thread of its own when the pool refuses; either keeps
// this module loaded while the work runs.
bool RunDetached(std::uint32_t (*work)(void* context), void* context) {
  if (SubmitToPool(work, context)) return true;
  // The platform's own threads, never a test's.
  Threads& threads = PlatformThreads();
  const ThreadHandle thread = threads.StartThread(work, context);
  if (thread == nullptr) return false;
  threads.CloseThread(thread);
  return true;
}

class Win32Internet final : public Internet {
 public:
  InternetHandle OpenRoot(const WChar* agent, std::uint32_t accessType, const WChar* proxy,
                          const WChar* proxyBypass, std::uint32_t flags) override {
    return Opaque(InternetOpenW(agent, accessType, proxy, proxyBypass, flags));
  }

  InternetHandle Connect(InternetHandle root, const WChar* host, std::uint16_t port,
                         const WChar* userName, const WChar* password, std::uint32_t service,
                         std::uint32_t flags, std::uintptr_t context) override {
    return Opaque(InternetConnectW(Native(root), host, port, userName, password, service, flags,
                                   context));
  }

  InternetHandle OpenRequest(InternetHandle connection, const WChar* verb, const WChar* path,
                             const WChar* version, const WChar* referrer,
                             const WChar* const* acceptTypes, std::uint32_t flags,
                             std::uintptr_t context) override {
    // The system header's parameter is not const-qualified; WinINet only
    // reads the list.
    return Opaque(HttpOpenRequestW(Native(connection), verb, path, version, referrer,
                                   const_cast<LPCWSTR*>(acceptTypes), flags, context));
  }

  bool AddRequestHeadersWide(InternetHandle request, const WChar* headers, std::uint32_t length,
                             std::uint32_t modifiers) override {
    return HttpAddRequestHeadersW(Native(request), headers, length, modifiers) != FALSE;
  }

  bool AddRequestHeadersNarrow(InternetHandle request, const char* headers, std::uint32_t length,
                               std::uint32_t modifiers) override {
    return HttpAddRequestHeadersA(Native(request), headers, length, modifiers) != FALSE;
  }

  bool SendRequest(InternetHandle request, const WChar* headers, std::uint32_t headersLength,
                   const void* body, std::uint32_t bodyLength) override {
    // Likewise only read, whatever the header's pointer type says.
    return HttpSendRequestW(Native(request), headers, headersLength, const_cast<void*>(body),
                            bodyLength) != FALSE;
  }

  bool QueryInfoWide(InternetHandle request, std::uint32_t infoLevel, void* buffer,
                     std::uint32_t* bufferLength, std::uint32_t* index) override {
    return QueryWith(bufferLength, index, [&](DWORD* length, DWORD* position) {
      return HttpQueryInfoW(Native(request), infoLevel, buffer, length, position);
    });
  }

  bool QueryInfoNarrow(InternetHandle request, std::uint32_t infoLevel, void* buffer,
                       std::uint32_t* bufferLength, std::uint32_t* index) override {
    return QueryWith(bufferLength, index, [&](DWORD* length, DWORD* position) {
      return HttpQueryInfoA(Native(request), infoLevel, buffer, length, position);
    });
  }

  bool ReadData(InternetHandle file, void* buffer, std::uint32_t toRead,
                std::uint32_t* bytesRead) override {
    DWORD read = 0;
    const BOOL ok = InternetReadFile(Native(file), buffer, toRead, &read);
    if (bytesRead != nullptr) *bytesRead = read;
    return ok != FALSE;
  }

  bool QueryDataAvailable(InternetHandle file, std::uint32_t* bytesAvailable) override {
    DWORD available = 0;
    const BOOL ok = InternetQueryDataAvailable(Native(file), &available, 0, 0);
    if (bytesAvailable != nullptr) *bytesAvailable = ok ? available : 0;
    return ok != FALSE;
  }

  bool CloseHandle(InternetHandle handle) override {
    return InternetCloseHandle(Native(handle)) != FALSE;
  }

  bool SetNumericOption(InternetHandle handle, std::uint32_t option,
                        std::uint32_t value) override {
    DWORD number = value;
    return InternetSetOptionW(Native(handle), option, &number, sizeof(number)) != FALSE;
  }

  InternetTimerHandle StartTimer(std::uint32_t milliseconds, InternetTimerExpiry expire,
                                 void* context) override {
    return timers_.Start(milliseconds, expire, context);
  }

  void CancelTimer(InternetTimerHandle timer) override { timers_.Cancel(timer); }

  bool RunOnOwnThread(std::uint32_t (*work)(void* context), void* context) override {
    return RunDetached(work, context);
  }

  InternetHandle OpenUrl(InternetHandle root, const WChar* url, const WChar* headers,
                         std::uint32_t headersLength, std::uint32_t flags,
                         std::uintptr_t context) override {
    return Opaque(InternetOpenUrlW(Native(root), url, headers, headersLength, flags, context));
  }

  std::uint32_t ErrorDialog(WindowHandle parent, InternetHandle request, std::uint32_t error,
                            std::uint32_t flags, void** data) override {
    return InternetErrorDlg(parent, Native(request), error, flags, data);
  }

  WindowHandle DesktopWindow() override { return GetDesktopWindow(); }

  std::uint32_t LastError() override { return GetLastError(); }
  void SetLastErrorCode(std::uint32_t error) override { SetLastError(error); }

 private:
  TimerThread timers_{&RunDetached};
};

}  // namespace

Internet& PlatformInternet() {
  static NeverDestroyed<Win32Internet> internet;
  return internet.get();
}

}  // namespace corvel::platform
