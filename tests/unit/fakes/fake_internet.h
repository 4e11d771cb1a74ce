#ifndef CORVEL_TESTS_UNIT_FAKES_FAKE_INTERNET_H_
#define CORVEL_TESTS_UNIT_FAKES_FAKE_INTERNET_H_

#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fakes/scoped_service.h"
#include "platform/internet.h"
#include "platform/wide_string.h"

namespace corvel::fakes {

// A response header as the server sends it; a name may come more than once.
struct HeaderField {
  std::string name;
  std::string value;
};

// One HttpAddRequestHeaders call as the core made it.
struct HeaderAddition {
  bool wide = false;            // HttpAddRequestHeadersW rather than ...A
  std::string text;             // the text added; wide text as UTF-8
  std::uint32_t length = 0;     // as passed (platform::kTextToTerminator for -1)
  std::uint32_t modifiers = 0;  // HTTP_ADDREQ_FLAG_*

  bool operator==(const HeaderAddition& other) const {
    return wide == other.wide && text == other.text && length == other.length &&
           modifiers == other.modifiers;
  }
};

// One scripted HTTP request, from InternetConnectW to the end of its body:
// what the core is expected to ask for (unset expectations are not checked),
// the faults on the way, and the server's answer. The exchange is taken from
// the script by the Connect call (or by the root open it makes fail).
struct Exchange {
  std::string name;  // shown in failure messages

  // Expectations.
  std::optional<WString> host;
  std::optional<std::uint16_t> port;
  std::optional<WString> verb;
  std::optional<WString> path;
  std::optional<WString> version;
  std::optional<std::uint32_t> flags;                         // HttpOpenRequestW flags
  std::optional<std::vector<HeaderAddition>> header_additions;  // all of them, in order
  std::optional<std::string> request_body;  // "" expects no body at all

  // Faults. The failing call returns null or false with `failure_error`
  // as the last error, and the exchange ends there.
  bool fail_root_open = false;  // the InternetOpenW right before it
  bool fail_connect = false;
  bool fail_open_request = false;
  bool fail_send = false;
  int failing_sends = 0;  // the first this many sends fail (fail_send: every one)
  std::uint32_t failure_error = platform::kErrorInternetCannotConnect;

  // The answer. No status text makes every status query fail.
  std::optional<std::string> status_text = std::string("200");
  std::vector<HeaderField> response_headers;
  std::string response_body;
  // Sizes of the pieces that reads hand out, in order (each read gives at
  // most what it asks for and what is left of its piece); after the last
  // piece, reads get all they ask for.
  std::vector<std::size_t> chunks;
  // Once this many body bytes are handed out, every further read fails
  // with `read_error`.
  std::optional<std::size_t> read_fails_after;
  std::uint32_t read_error = platform::kErrorInternetConnectionAborted;
  // How the occurrence index moves after the last occurrence of a header:
  // on by one as other occurrences (false), or straight to
  // ERROR_HTTP_HEADER_NOT_FOUND (true). Both happen in the field.
  bool index_jumps_to_not_found = false;
  // When a header value does not fit, the size reported leaves out the
  // terminator (so the caller must add one), as some WinINet versions do.
  bool needed_size_without_terminator = false;
  // When a header value does not fit, the size reported instead of the one
  // needed, however odd or short: callers must not trust it.
  std::optional<std::uint32_t> reported_needed_size;

  // Run on the calling thread, outside the fake's lock, right before the
  // send and before every read (with the body bytes handed out so far);
  // a test blocks a worker here.
  std::function<void()> before_send;
  std::function<void(std::size_t delivered)> before_read;
  // Run on the closing thread, outside the fake's lock, right before the
  // request's handle is closed (with the body bytes handed out so far): a
  // close that reads the rest of the body first, as Wine's does.
  std::function<void(std::size_t delivered)> before_close;

  // A server that goes quiet. The send (a silent server, or one that never
  // starts TLS, which WinINet's own limits do not bound) waits until the
  // test lets it go with ReleaseBlockedCalls (the server gives up) or the
  // fake goes, and then fails with kErrorInternetConnectionReset; while it
  // waits, the time of every running timer runs out, each firing on a
  // thread of its own. A send that would wait with no timer running fails
  // the test and returns at once. A read (or a data-available query) once
  // this many body bytes are out (a stalled or trickling body) waits for
  // the request's receive time-out, which WinINet honours, and fails with
  // kErrorInternetTimeout; without a receive time-out on the request it
  // fails the test.
  bool block_send = false;
  std::optional<std::size_t> block_read_after;

  // Builders for the usual cases: Get expects that verb, host, port and
  // path and no request body; Post the same with exactly `expected_body`.
  // The answer is 200 with no headers and no body until told otherwise.
  static Exchange Get(WString expected_host, std::uint16_t expected_port, WString expected_path);
  static Exchange Post(WString expected_host, std::uint16_t expected_port, WString expected_path,
                       std::string expected_body);
  Exchange& Named(std::string text);
  Exchange& RespondWith(int status, std::string body = std::string());
  Exchange& WithHeader(std::string header_name, std::string value);
  Exchange& WithContentLength();  // Content-Length of the body as it is now
  Exchange& InChunks(std::vector<std::size_t> sizes);
  Exchange& FailingReadAfter(std::size_t bytes);
};

// One InternetOpenUrlW round of the proxy-authentication check: the URL
// opened, its status, and the answer of InternetErrorDlg if it is shown.
struct ProxyCheck {
  std::string name;
  std::optional<WString> url;
  std::optional<std::uint32_t> flags;
  bool fail_root_open = false;  // the InternetOpenW right before it
  bool fail_open = false;       // InternetOpenUrlW fails
  // InternetOpenUrlW waits for a server that never answers, until its root
  // is closed from another thread (see Exchange::block_send).
  bool block_open = false;
  std::optional<std::string> status_text = std::string("200");
  std::uint32_t dialog_result = platform::kErrorCancelled;

  static ProxyCheck Answering(int status, std::uint32_t dialog = platform::kErrorCancelled);
};

// What the core did, as recorded by the fake.
struct RootRecord {
  std::optional<WString> agent;
  std::uint32_t access_type = 0;
  std::optional<WString> proxy;
  std::optional<WString> proxy_bypass;
  std::uint32_t flags = 0;
  platform::InternetHandle handle = nullptr;  // null when the open failed
};

// One HttpQueryInfo call on a request handle.
struct QueryRecord {
  bool wide = false;
  std::uint32_t level = 0;
  std::string name;                 // the header asked for by a custom query
  std::uint32_t length_on_entry = 0;  // the buffer size the caller stated
};

struct RequestRecord {
  std::string name;  // of the exchange
  // InternetConnectW
  platform::InternetHandle root = nullptr;
  WString host;
  std::uint16_t port = 0;
  bool user_name_given = false;
  bool password_given = false;
  std::uint32_t service = 0;
  std::uint32_t connect_flags = 0;
  platform::InternetHandle connection = nullptr;
  // HttpOpenRequestW, when it was reached
  bool opened = false;
  std::optional<WString> verb;
  WString path;
  std::optional<WString> version;
  bool referrer_given = false;
  bool accept_types_given = false;
  std::uint32_t flags = 0;
  platform::InternetHandle request = nullptr;
  std::vector<HeaderAddition> header_additions;
  // HttpSendRequestW
  int sends = 0;
  std::optional<WString> send_headers;
  std::uint32_t send_headers_length = 0;
  std::optional<std::string> sent_body;  // null when sent without a body
  std::size_t body_bytes_read = 0;
  std::vector<QueryRecord> queries;  // in order
};

struct UrlRecord {
  std::string name;
  platform::InternetHandle root = nullptr;
  WString url;
  std::optional<WString> headers;
  std::uint32_t headers_length = 0;
  std::uint32_t flags = 0;
  platform::InternetHandle handle = nullptr;
};

struct DialogRecord {
  platform::WindowHandle parent = nullptr;
  platform::InternetHandle handle = nullptr;
  std::uint32_t error = 0;
  std::uint32_t flags = 0;
  bool data_given = false;
};

// One InternetSetOptionW call with a number.
struct OptionRecord {
  std::string handle_kind;  // "root", "connection", "request" or "url"
  std::uint32_t option = 0;
  std::uint32_t value = 0;
  platform::InternetHandle handle = nullptr;
};

// A scripted WinINet. Tests queue exchanges and proxy-check rounds in the
// order the core will meet them, install the fake with a ScopedService, run
// the code, then read what was recorded. A call the script did not foresee,
// a wrong argument, a handle closed twice or used after closing, a parent
// closed before its children, and (at destruction) a script step left
// unused or a handle left open each fail the running test. Safe from any
// thread; the last error is kept per thread.
class FakeInternet : public platform::Internet {
 public:
  // The window DesktopWindow() answers.
  static platform::WindowHandle DesktopWindowHandle();

  FakeInternet() = default;
  ~FakeInternet() override;

  void Expect(Exchange exchange);
  void Expect(ProxyCheck check);

  // Reports (as test failures) script steps not used yet and handles still
  // open; the destructor does the same.
  void VerifyAllUsedAndClosed();

  std::vector<RootRecord> roots() const;
  std::vector<RequestRecord> requests() const;
  std::vector<UrlRecord> url_opens() const;
  std::vector<DialogRecord> dialogs() const;
  // Every call in order by name, e.g. "OpenRoot", "Connect", "OpenRequest",
  // "AddRequestHeadersWide", "SendRequest", "QueryInfoWide(19)",
  // "QueryInfoNarrow(65535,API-RESULT)" (a custom query names its header),
  // "ReadData", "CloseHandle(request)", "OpenUrl", "ErrorDialog".
  std::vector<std::string> calls() const;
  std::size_t open_handle_count() const;
  std::size_t pending_steps() const;
  // Numeric options set, in order (kept out of calls()).
  std::vector<OptionRecord> options() const;
  // The time of each StartTimer, in order, and how many are not cancelled
  // yet (the timers are kept out of calls()).
  std::vector<std::uint32_t> timer_times() const;
  std::size_t running_timer_count() const;
  // Lets the time of every running timer run out now, each firing on a
  // thread of its own, and returns once they have fired.
  void ExpireTimers();
  // StartTimer gives no timer (the service cannot make one) while set.
  std::atomic<bool> refuse_timers{false};
  // The server lets go: every blocked send or URL open, now or later, fails.
  void ReleaseBlockedCalls();
  // How many calls are inside the fake now (blocked ones among them).
  std::size_t calls_inside() const;

  // platform::Internet
  platform::InternetHandle OpenRoot(const WChar* agent, std::uint32_t accessType,
                                    const WChar* proxy, const WChar* proxyBypass,
                                    std::uint32_t flags) override;
  platform::InternetHandle Connect(platform::InternetHandle root, const WChar* host,
                                   std::uint16_t port, const WChar* userName,
                                   const WChar* password, std::uint32_t service,
                                   std::uint32_t flags, std::uintptr_t context) override;
  platform::InternetHandle OpenRequest(platform::InternetHandle connection, const WChar* verb,
                                       const WChar* path, const WChar* version,
                                       const WChar* referrer, const WChar* const* acceptTypes,
                                       std::uint32_t flags, std::uintptr_t context) override;
  bool AddRequestHeadersWide(platform::InternetHandle request, const WChar* headers,
                             std::uint32_t length, std::uint32_t modifiers) override;
  bool AddRequestHeadersNarrow(platform::InternetHandle request, const char* headers,
                               std::uint32_t length, std::uint32_t modifiers) override;
  bool SendRequest(platform::InternetHandle request, const WChar* headers,
                   std::uint32_t headersLength, const void* body,
                   std::uint32_t bodyLength) override;
  bool QueryInfoWide(platform::InternetHandle request, std::uint32_t infoLevel, void* buffer,
                     std::uint32_t* bufferLength, std::uint32_t* index) override;
  bool QueryInfoNarrow(platform::InternetHandle request, std::uint32_t infoLevel, void* buffer,
                       std::uint32_t* bufferLength, std::uint32_t* index) override;
  bool ReadData(platform::InternetHandle file, void* buffer, std::uint32_t toRead,
                std::uint32_t* bytesRead) override;
  bool QueryDataAvailable(platform::InternetHandle file, std::uint32_t* bytesAvailable) override;
  // Closing a handle while another call is inside it fails the test.
  bool CloseHandle(platform::InternetHandle handle) override;
  bool SetNumericOption(platform::InternetHandle handle, std::uint32_t option,
                        std::uint32_t value) override;
  platform::InternetTimerHandle StartTimer(std::uint32_t milliseconds,
                                           platform::InternetTimerExpiry expire,
                                           void* context) override;
  void CancelTimer(platform::InternetTimerHandle timer) override;
  // A std::thread, joined when the fake goes (kept out of calls()).
  bool RunOnOwnThread(std::uint32_t (*work)(void* context), void* context) override;
  platform::InternetHandle OpenUrl(platform::InternetHandle root, const WChar* url,
                                   const WChar* headers, std::uint32_t headersLength,
                                   std::uint32_t flags, std::uintptr_t context) override;
  std::uint32_t ErrorDialog(platform::WindowHandle parent, platform::InternetHandle request,
                            std::uint32_t error, std::uint32_t flags, void** data) override;
  platform::WindowHandle DesktopWindow() override;
  std::uint32_t LastError() override;
  void SetLastErrorCode(std::uint32_t error) override;

 private:
  enum class Kind { kRoot, kConnection, kRequest, kUrl };
  struct HandleState {
    Kind kind;
    platform::InternetHandle parent = nullptr;
    std::size_t slot = 0;  // index into exchanges_ or checks_
    int closes = 0;
  };
  struct LiveExchange {
    Exchange script;
    RequestRecord record;
    std::size_t delivered = 0;
    std::size_t chunk = 0;       // index of the piece being handed out
    std::size_t chunk_used = 0;  // bytes of it handed out
  };
  struct LiveCheck {
    ProxyCheck script;
    UrlRecord record;
  };
  using Step = std::variant<Exchange, ProxyCheck>;
  struct Timer {
    std::uint32_t milliseconds = 0;
    platform::InternetTimerExpiry expire = nullptr;
    void* context = nullptr;
    bool cancelled = false;
    bool fired = false;
    std::thread firing;
  };

  platform::InternetHandle NewHandle(Kind kind, platform::InternetHandle parent,
                                     std::size_t slot);
  // The state of an open handle of one of the kinds, or null after
  // reporting the misuse.
  HandleState* Live(platform::InternetHandle handle, const char* call);
  bool Query(platform::InternetHandle handle, bool wide, std::uint32_t infoLevel, void* buffer,
             std::uint32_t* bufferLength, std::uint32_t* index);
  static bool Fail(std::uint32_t error);
  // Fires every running timer (under the lock); their threads are joined
  // when the timer is cancelled. False when none was running.
  bool FireTimersLocked();
  // The wait of a blocked call (lock held): until ReleaseBlockedCalls, or
  // (a fault the close has reported) `handle` is closed.
  bool BlockUntilReleased(std::unique_lock<std::mutex>& lock, platform::InternetHandle handle,
                          const char* call);
  // A stalled body's read (lock held): its receive time-out.
  bool StalledRead(platform::InternetHandle file, const char* call);
  // Counts a call inside the fake on `handle` while it lives.
  class Inside {
   public:
    Inside(FakeInternet& fake, platform::InternetHandle handle);
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

   private:
    FakeInternet& fake_;
    platform::InternetHandle handle_;
  };
  // The exchange of an open request handle (lock held), or null after
  // reporting the misuse.
  LiveExchange* LiveRequest(platform::InternetHandle handle, const char* call);
  // The body bytes the next read of `live` may hand out.
  static std::size_t NextPiece(const LiveExchange& live, std::size_t asked);

  mutable std::mutex mutex_;
  std::deque<Step> script_;
  std::deque<LiveExchange> exchanges_;  // deque: references stay valid
  std::deque<LiveCheck> checks_;
  std::map<platform::InternetHandle, HandleState> handles_;
  std::vector<RootRecord> roots_;
  std::vector<DialogRecord> dialogs_;
  std::vector<std::string> calls_;
  std::uintptr_t next_handle_ = 0x1000;
  std::condition_variable handle_closed_;
  std::vector<OptionRecord> options_;
  std::map<platform::InternetTimerHandle, Timer> timers_;
  std::vector<std::uint32_t> timer_times_;
  std::uintptr_t next_timer_ = 0x10;
  std::vector<std::thread> own_threads_;
  bool released_ = false;
  std::map<platform::InternetHandle, int> inside_;  // calls inside, by handle
};

// UTF-8 of wide text, for messages and comparisons with narrow text.
std::string Utf8(const WString& text);

}  // namespace corvel::fakes

#endif  // CORVEL_TESTS_UNIT_FAKES_FAKE_INTERNET_H_
