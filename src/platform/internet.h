#ifndef CORVEL_PLATFORM_INTERNET_H_
#define CORVEL_PLATFORM_INTERNET_H_

#include <cstdint>

#include "platform/wide_string.h"
#include "platform/window_handle.h"

namespace corvel::platform {

// A WinINet handle (HINTERNET): a root session, a connection, a request or
// an opened URL. Opaque to the core; null means "no handle".
struct InternetObject;
using InternetHandle = InternetObject*;

// A one-shot timer of the Internet service (see StartTimer). Opaque; null
// means "no timer".
struct InternetTimerObject;
using InternetTimerHandle = InternetTimerObject*;
using InternetTimerExpiry = void (*)(void* context);

// WinINet's own numbers, so that the core never needs <windows.h>. The
// Windows backend checks each against the system headers.

// InternetOpenW access types.
inline constexpr std::uint32_t kInternetOpenTypePreconfig = 0;  // INTERNET_OPEN_TYPE_PRECONFIG
inline constexpr std::uint32_t kInternetOpenTypeDirect = 1;     // INTERNET_OPEN_TYPE_DIRECT

// InternetConnectW service.
inline constexpr std::uint32_t kInternetServiceHttp = 3;  // INTERNET_SERVICE_HTTP

// Request and URL flags (INTERNET_FLAG_*).
inline constexpr std::uint32_t kInternetFlagReload = 0x80000000u;
inline constexpr std::uint32_t kInternetFlagNoCacheWrite = 0x04000000u;
inline constexpr std::uint32_t kInternetFlagSecure = 0x00800000u;
inline constexpr std::uint32_t kInternetFlagKeepConnection = 0x00400000u;
inline constexpr std::uint32_t kInternetFlagNoCookies = 0x00080000u;
inline constexpr std::uint32_t kInternetFlagNoAuth = 0x00040000u;
inline constexpr std::uint32_t kInternetFlagNoUi = 0x00000200u;

// HttpAddRequestHeaders modifiers (HTTP_ADDREQ_FLAG_*).
inline constexpr std::uint32_t kHttpAddReqFlagAdd = 0x20000000u;
inline constexpr std::uint32_t kHttpAddReqFlagReplace = 0x80000000u;

// A header or URL-headers length of -1: the text runs to its terminator.
inline constexpr std::uint32_t kTextToTerminator = 0xFFFFFFFFu;

// HttpQueryInfo levels (HTTP_QUERY_*). With kHttpQueryCustom the buffer
// holds the header name on entry.
inline constexpr std::uint32_t kHttpQueryContentLength = 5;
inline constexpr std::uint32_t kHttpQueryStatusCode = 19;
inline constexpr std::uint32_t kHttpQueryCustom = 65535;

// InternetSetOptionW options taking a DWORD of milliseconds
// (INTERNET_OPTION_*).
inline constexpr std::uint32_t kInternetOptionConnectTimeout = 2;
inline constexpr std::uint32_t kInternetOptionSendTimeout = 5;
inline constexpr std::uint32_t kInternetOptionReceiveTimeout = 6;

// InternetErrorDlg flags (FLAGS_ERROR_UI_*).
inline constexpr std::uint32_t kFlagsErrorUiFilterForErrors = 0x01;
inline constexpr std::uint32_t kFlagsErrorUiFlagsChangeOptions = 0x02;
inline constexpr std::uint32_t kFlagsErrorUiFlagsGenerateData = 0x04;

// Error codes, as GetLastError reports them.
inline constexpr std::uint32_t kErrorSuccess = 0;                       // ERROR_SUCCESS
inline constexpr std::uint32_t kErrorInvalidHandle = 6;                 // ERROR_INVALID_HANDLE
inline constexpr std::uint32_t kErrorInvalidParameter = 87;             // ERROR_INVALID_PARAMETER
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;          // ERROR_CALL_NOT_IMPLEMENTED
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;                 // ERROR_NOT_ENOUGH_MEMORY
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;          // ERROR_INSUFFICIENT_BUFFER
inline constexpr std::uint32_t kErrorCancelled = 1223;                  // ERROR_CANCELLED
inline constexpr std::uint32_t kErrorInternetTimeout = 12002;           // ERROR_INTERNET_TIMEOUT
inline constexpr std::uint32_t kErrorInternetOperationCancelled = 12017; // ERROR_INTERNET_OPERATION_CANCELLED
inline constexpr std::uint32_t kErrorInternetNameNotResolved = 12007;   // ERROR_INTERNET_NAME_NOT_RESOLVED
inline constexpr std::uint32_t kErrorInternetIncorrectPassword = 12014; // ERROR_INTERNET_INCORRECT_PASSWORD
inline constexpr std::uint32_t kErrorInternetCannotConnect = 12029;     // ERROR_INTERNET_CANNOT_CONNECT
inline constexpr std::uint32_t kErrorInternetConnectionAborted = 12030; // ERROR_INTERNET_CONNECTION_ABORTED
inline constexpr std::uint32_t kErrorInternetConnectionReset = 12031;   // ERROR_INTERNET_CONNECTION_RESET
inline constexpr std::uint32_t kErrorInternetForceRetry = 12032;        // ERROR_INTERNET_FORCE_RETRY
inline constexpr std::uint32_t kErrorHttpHeaderNotFound = 12150;        // ERROR_HTTP_HEADER_NOT_FOUND
inline constexpr std::uint32_t kErrorInternetSecurityChannelError = 12157;  // ERROR_INTERNET_SECURITY_CHANNEL_ERROR

// WinINet, call for call, with the thread's last error beside it. Every
// method is safe from any thread; a handle may be used from another thread
// than the one that opened it, but not closed while another call uses it.
// A call that fails returns null or false and leaves its reason in the
// calling thread's last error. No policy lives here: flags, limits and
// retries are the caller's.
class Internet {
 public:
  Internet() = default;
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  virtual ~Internet() = default;

  // InternetOpenW: a new root handle, which the caller closes with
  // CloseHandle after every handle opened from it. Null strings are passed
  // on as null.
  virtual InternetHandle OpenRoot(const WChar* agent, std::uint32_t accessType,
                                  const WChar* proxy, const WChar* proxyBypass,
                                  std::uint32_t flags) = 0;

  // InternetConnectW: a connection handle under `root`, owned by the caller.
  virtual InternetHandle Connect(InternetHandle root, const WChar* host, std::uint16_t port,
                                 const WChar* userName, const WChar* password,
                                 std::uint32_t service, std::uint32_t flags,
                                 std::uintptr_t context) = 0;

  // HttpOpenRequestW: a request handle under `connection`, owned by the
  // caller. `acceptTypes` is a null-terminated list or null.
  virtual InternetHandle OpenRequest(InternetHandle connection, const WChar* verb,
                                     const WChar* path, const WChar* version,
                                     const WChar* referrer, const WChar* const* acceptTypes,
                                     std::uint32_t flags, std::uintptr_t context) = 0;

  // HttpAddRequestHeadersW and HttpAddRequestHeadersA: `length` counts
  // characters, or is kTextToTerminator. The text is only read.
  virtual bool AddRequestHeadersWide(InternetHandle request, const WChar* headers,
                                     std::uint32_t length, std::uint32_t modifiers) = 0;
  virtual bool AddRequestHeadersNarrow(InternetHandle request, const char* headers,
                                       std::uint32_t length, std::uint32_t modifiers) = 0;

  // HttpSendRequestW: sends the request with optional extra headers
  // (`headersLength` in characters or kTextToTerminator) and an optional
  // body; blocks until the response head has arrived or the send failed.
  virtual bool SendRequest(InternetHandle request, const WChar* headers,
                           std::uint32_t headersLength, const void* body,
                           std::uint32_t bodyLength) = 0;

  // HttpQueryInfoW and HttpQueryInfoA. `*bufferLength` is the buffer's size
  // in bytes on entry; on success it is the length of the value in bytes
  // without its terminator, and when the buffer is too small the call fails
  // with kErrorInsufficientBuffer and sets it to the bytes needed. `index`
  // (may be null) picks the occurrence of a header that appears more than
  // once and is moved on by a successful call. With kHttpQueryCustom the
  // buffer holds the header name on entry.
  virtual bool QueryInfoWide(InternetHandle request, std::uint32_t infoLevel, void* buffer,
                             std::uint32_t* bufferLength, std::uint32_t* index) = 0;
  virtual bool QueryInfoNarrow(InternetHandle request, std::uint32_t infoLevel, void* buffer,
                               std::uint32_t* bufferLength, std::uint32_t* index) = 0;

  // InternetReadFile: reads up to `toRead` body bytes; success with
  // `*bytesRead` 0 means the body has ended. Blocks until data arrives.
  virtual bool ReadData(InternetHandle file, void* buffer, std::uint32_t toRead,
                        std::uint32_t* bytesRead) = 0;

  // InternetQueryDataAvailable: how many body bytes the next read can take
  // without waiting. When none has arrived it waits for some, within the
  // handle's receive time-out; 0 with success means the body has ended.
  virtual bool QueryDataAvailable(InternetHandle file, std::uint32_t* bytesAvailable) = 0;
  // InternetCloseHandle: each handle is closed exactly once, and never while
  // another thread may be inside a call on it or on a handle under it: a
  // close does not end a blocked call everywhere (Wine's does not), and
  // racing one has crashed WinINet.
  virtual bool CloseHandle(InternetHandle handle) = 0;

  // InternetSetOptionW with a DWORD value (one of kInternetOption*).
  virtual bool SetNumericOption(InternetHandle handle, std::uint32_t option,
                                std::uint32_t value) = 0;

  // A one-shot timer: `expire(context)` runs a single time on a thread of
  // the service's own about `milliseconds` from now, unless CancelTimer
  // came first. Null when no timer could be made. Cheap to start and to
  // cancel before it fires: every exchange has one.
  virtual InternetTimerHandle StartTimer(std::uint32_t milliseconds, InternetTimerExpiry expire,
                                         void* context) = 0;
  // Waits when `expire` is running: once it returns `expire` is not running
  // and never will. Each timer is cancelled exactly once, fired or not, and
  // never from inside its own `expire`. Null is ignored.
  virtual void CancelTimer(InternetTimerHandle timer) = 0;

  // Runs `work(context)` on a thread of the service's own, which no one
  // waits for: on Windows one of the process's thread pool (a new thread of
  // its own when the pool cannot take it), holding the library's module
  // while it runs, as Threads::StartThread's do. False when no thread could
  // be had.
  virtual bool RunOnOwnThread(std::uint32_t (*work)(void* context), void* context) = 0;

  // InternetOpenUrlW: opens `url` under `root` and returns a handle to its
  // response, owned by the caller. `headersLength` counts characters.
  virtual InternetHandle OpenUrl(InternetHandle root, const WChar* url, const WChar* headers,
                                 std::uint32_t headersLength, std::uint32_t flags,
                                 std::uintptr_t context) = 0;

  // InternetErrorDlg: may show a system dialog owned by `parent` and blocks
  // until it is dismissed; returns the dialog's result code (for example
  // kErrorInternetForceRetry when the user supplied credentials).
  virtual std::uint32_t ErrorDialog(WindowHandle parent, InternetHandle request,
                                    std::uint32_t error, std::uint32_t flags, void** data) = 0;

  // GetDesktopWindow: the parent for system dialogs.
  virtual WindowHandle DesktopWindow() = 0;

  // GetLastError and SetLastError for the calling thread.
  virtual std::uint32_t LastError() = 0;
  virtual void SetLastErrorCode(std::uint32_t error) = 0;
};

// The Internet service in use: the platform's own unless a test installed
// another.
Internet& GetInternet();

// Installs `replacement` (null restores the platform's own) and returns the
// one it replaces. For tests; not safe while other threads use the service.
Internet* SetInternetForTesting(Internet* replacement);

// The platform's own service, defined by the backend the build compiles.
// The native build has no WinINet: every call there fails.
Internet& PlatformInternet();

}  // namespace corvel::platform

#endif  // CORVEL_PLATFORM_INTERNET_H_
