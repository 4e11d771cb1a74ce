#include "fakes/fake_internet.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

namespace corvel::fakes {
namespace {

using platform::InternetHandle;

thread_local std::uint32_t t_last_error = platform::kErrorSuccess;

std::optional<WString> Optional(const WChar* text) {
  if (text == nullptr) return std::nullopt;
  return WString(text);
}

// `length` characters of `text`, or up to its terminator for -1.
WString Counted(const WChar* text, std::uint32_t length) {
  if (text == nullptr) return WString();
  if (length == platform::kTextToTerminator) return WString(text);
  return WString(text, length);
}

std::string Counted(const char* text, std::uint32_t length) {
  if (text == nullptr) return std::string();
  if (length == platform::kTextToTerminator) return std::string(text);
  return std::string(text, length);
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Header names compare without regard to ASCII case, as WinINet does.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string Show(const std::optional<WString>& text) {
  return text ? "\"" + Utf8(*text) + "\"" : std::string("null");
}

std::string Describe(const std::vector<HeaderAddition>& additions) {
  std::ostringstream out;
  for (const HeaderAddition& a : additions) {
    out << "\n  " << (a.wide ? "W" : "A") << " \"" << a.text << "\" length " << a.length
        << " modifiers 0x" << std::hex << a.modifiers << std::dec;
  }
  return out.str();
}

const char* KindName(int kind) {
  static const char* const kNames[] = {"root", "connection", "request", "url"};
  return kNames[kind];
}

}  // namespace

std::string Utf8(const WString& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = static_cast<std::uint16_t>(text[i]);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
      const std::uint32_t low = static_cast<std::uint16_t>(text[i + 1]);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Builders

Exchange Exchange::Get(WString expected_host, std::uint16_t expected_port, WString expected_path) {
  Exchange exchange;
  exchange.host = std::move(expected_host);
  exchange.port = expected_port;
  exchange.verb = WString(CORVEL_W("GET"));
  exchange.path = std::move(expected_path);
  exchange.request_body = std::string();
  return exchange;
}

Exchange Exchange::Post(WString expected_host, std::uint16_t expected_port, WString expected_path,
                        std::string expected_body) {
  Exchange exchange = Get(std::move(expected_host), expected_port, std::move(expected_path));
  exchange.verb = WString(CORVEL_W("POST"));
  exchange.request_body = std::move(expected_body);
  return exchange;
}

Exchange& Exchange::Named(std::string text) {
  name = std::move(text);
  return *this;
}

Exchange& Exchange::RespondWith(int status, std::string body) {
  status_text = std::to_string(status);
  response_body = std::move(body);
  return *this;
}

Exchange& Exchange::WithHeader(std::string header_name, std::string value) {
  response_headers.push_back({std::move(header_name), std::move(value)});
  return *this;
}

Exchange& Exchange::WithContentLength() {
  return WithHeader("Content-Length", std::to_string(response_body.size()));
}

Exchange& Exchange::InChunks(std::vector<std::size_t> sizes) {
  chunks = std::move(sizes);
  return *this;
}

Exchange& Exchange::FailingReadAfter(std::size_t bytes) {
  read_fails_after = bytes;
  return *this;
}

ProxyCheck ProxyCheck::Answering(int status, std::uint32_t dialog) {
  ProxyCheck check;
  check.status_text = std::to_string(status);
  check.dialog_result = dialog;
  return check;
}

// ---------------------------------------------------------------------------
// FakeInternet

platform::WindowHandle FakeInternet::DesktopWindowHandle() {
  static char desktop;
  return reinterpret_cast<platform::WindowHandle>(&desktop);
}

FakeInternet::~FakeInternet() {
  std::vector<std::thread> firing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [handle, timer] : timers_) {
      if (timer.firing.joinable()) firing.push_back(std::move(timer.firing));
    }
  }
  for (std::thread& thread : firing) thread.join();
  ReleaseBlockedCalls();
  std::vector<std::thread> own;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    own.swap(own_threads_);
  }
  for (std::thread& thread : own) thread.join();
  VerifyAllUsedAndClosed();
}

bool FakeInternet::RunOnOwnThread(std::uint32_t (*work)(void* context), void* context) {
  std::lock_guard<std::mutex> lock(mutex_);
  own_threads_.emplace_back([work, context] { work(context); });
  return true;
}

void FakeInternet::Expect(Exchange exchange) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.emplace_back(std::move(exchange));
}

void FakeInternet::Expect(ProxyCheck check) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.emplace_back(std::move(check));
}

void FakeInternet::VerifyAllUsedAndClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Step& step : script_) {
    const std::string& name = std::holds_alternative<Exchange>(step)
                                  ? std::get<Exchange>(step).name
                                  : std::get<ProxyCheck>(step).name;
    ADD_FAILURE() << "scripted " << (std::holds_alternative<Exchange>(step) ? "exchange" : "proxy check")
                  << " \"" << name << "\" was never reached";
  }
  script_.clear();
  for (const auto& [handle, state] : handles_) {
    if (state.closes == 0) {
      ADD_FAILURE() << KindName(static_cast<int>(state.kind)) << " handle " << handle
                    << " was never closed";
    }
  }
  handles_.clear();
  for (const auto& [handle, timer] : timers_) {
    if (!timer.cancelled) ADD_FAILURE() << "timer " << handle << " was never cancelled";
  }
  timers_.clear();
}

std::vector<OptionRecord> FakeInternet::options() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_;
}

std::vector<std::uint32_t> FakeInternet::timer_times() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timer_times_;
}

std::size_t FakeInternet::running_timer_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      timers_.begin(), timers_.end(), [](const auto& entry) { return !entry.second.cancelled; }));
}

void FakeInternet::ExpireTimers() {
  std::vector<std::thread> firing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    FireTimersLocked();
    for (auto& [handle, timer] : timers_) {
      if (timer.firing.joinable()) firing.push_back(std::move(timer.firing));
    }
  }
  for (std::thread& thread : firing) thread.join();
}

bool FakeInternet::FireTimersLocked() {
  bool any = false;
  for (auto& [handle, timer] : timers_) {
    if (timer.cancelled || timer.fired) continue;
    timer.fired = true;
    any = true;
    timer.firing = std::thread([expire = timer.expire, context = timer.context] { expire(context); });
  }
  return any;
}

void FakeInternet::ReleaseBlockedCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  handle_closed_.notify_all();
}

std::size_t FakeInternet::calls_inside() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  for (const auto& [handle, calls] : inside_) count += static_cast<std::size_t>(calls);
  return count;
}

FakeInternet::Inside::Inside(FakeInternet& fake, InternetHandle handle)
    : fake_(fake), handle_(handle) {
  std::lock_guard<std::mutex> lock(fake_.mutex_);
  ++fake_.inside_[handle_];
}

FakeInternet::Inside::~Inside() {
  std::lock_guard<std::mutex> lock(fake_.mutex_);
  if (--fake_.inside_[handle_] == 0) fake_.inside_.erase(handle_);
}

bool FakeInternet::BlockUntilReleased(std::unique_lock<std::mutex>& lock, InternetHandle handle,
                                      const char* call) {
  const auto over = [this, handle] {
    const auto found = handles_.find(handle);
    return released_ || found == handles_.end() || found->second.closes > 0;
  };
  const bool running = std::any_of(timers_.begin(), timers_.end(), [](const auto& entry) {
    return !entry.second.cancelled && !entry.second.fired;
  });
  if (!running && !over() && !refuse_timers) {
    ADD_FAILURE() << call << " would wait for ever: no timer is running to end it";
    return Fail(platform::kErrorInternetTimeout);
  }
  FireTimersLocked();
  handle_closed_.wait(lock, over);
  return Fail(platform::kErrorInternetConnectionReset);
}

bool FakeInternet::StalledRead(InternetHandle file, const char* call) {
  const bool limited = std::any_of(options_.begin(), options_.end(), [&](const OptionRecord& o) {
    return o.handle == file && o.option == platform::kInternetOptionReceiveTimeout && o.value > 0;
  });
  if (!limited) ADD_FAILURE() << call << " of a stalled body would wait for ever: no receive time-out";
  return Fail(platform::kErrorInternetTimeout);
}

FakeInternet::LiveExchange* FakeInternet::LiveRequest(InternetHandle handle, const char* call) {
  HandleState* state = Live(handle, call);
  if (state == nullptr) return nullptr;
  if (state->kind != Kind::kRequest) {
    ADD_FAILURE() << call << " on a " << KindName(static_cast<int>(state->kind)) << " handle";
    Fail(platform::kErrorInvalidHandle);
    return nullptr;
  }
  return &exchanges_[state->slot];
}

std::size_t FakeInternet::NextPiece(const LiveExchange& live, std::size_t asked) {
  const Exchange& script = live.script;
  std::size_t count = std::min(asked, script.response_body.size() - live.delivered);
  std::size_t chunk = live.chunk;
  std::size_t used = live.chunk_used;
  while (chunk < script.chunks.size() && used == script.chunks[chunk]) {
    ++chunk;
    used = 0;
  }
  if (chunk < script.chunks.size()) count = std::min(count, script.chunks[chunk] - used);
  if (script.read_fails_after) count = std::min(count, *script.read_fails_after - live.delivered);
  if (script.block_read_after) count = std::min(count, *script.block_read_after - live.delivered);
  return count;
}

bool FakeInternet::SetNumericOption(InternetHandle handle, std::uint32_t option,
                                    std::uint32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  HandleState* state = Live(handle, "SetNumericOption");
  if (state == nullptr) return false;
  options_.push_back({KindName(static_cast<int>(state->kind)), option, value, handle});
  return true;
}

platform::InternetTimerHandle FakeInternet::StartTimer(std::uint32_t milliseconds,
                                                       platform::InternetTimerExpiry expire,
                                                       void* context) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (expire == nullptr) {
    ADD_FAILURE() << "StartTimer without a function to call";
    return nullptr;
  }
  if (refuse_timers) return nullptr;
  const auto handle = reinterpret_cast<platform::InternetTimerHandle>(next_timer_++);
  Timer& timer = timers_[handle];
  timer.milliseconds = milliseconds;
  timer.expire = expire;
  timer.context = context;
  timer_times_.push_back(milliseconds);
  return handle;
}

void FakeInternet::CancelTimer(platform::InternetTimerHandle handle) {
  if (handle == nullptr) return;
  std::thread firing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = timers_.find(handle);
    if (found == timers_.end()) {
      ADD_FAILURE() << "CancelTimer on a timer the fake never gave out: " << handle;
      return;
    }
    if (found->second.cancelled) {
      ADD_FAILURE() << "timer " << handle << " cancelled a second time";
      return;
    }
    found->second.cancelled = true;
    firing = std::move(found->second.firing);
  }
  // As DeleteTimerQueueTimer waits for a callback under way.
  if (firing.joinable()) firing.join();
}

std::vector<RootRecord> FakeInternet::roots() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return roots_;
}

std::vector<RequestRecord> FakeInternet::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RequestRecord> records;
  for (const LiveExchange& live : exchanges_) records.push_back(live.record);
  return records;
}

std::vector<UrlRecord> FakeInternet::url_opens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<UrlRecord> records;
  for (const LiveCheck& live : checks_) records.push_back(live.record);
  return records;
}

std::vector<DialogRecord> FakeInternet::dialogs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dialogs_;
}

std::vector<std::string> FakeInternet::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::size_t FakeInternet::open_handle_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      handles_.begin(), handles_.end(), [](const auto& entry) { return entry.second.closes == 0; }));
}

std::size_t FakeInternet::pending_steps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return script_.size();
}

bool FakeInternet::Fail(std::uint32_t error) {
  t_last_error = error;
  return false;
}

InternetHandle FakeInternet::NewHandle(Kind kind, InternetHandle parent, std::size_t slot) {
  const InternetHandle handle = reinterpret_cast<InternetHandle>(next_handle_);
  next_handle_ += 0x10;
  handles_[handle] = HandleState{kind, parent, slot, 0};
  return handle;
}

FakeInternet::HandleState* FakeInternet::Live(InternetHandle handle, const char* call) {
  const auto found = handles_.find(handle);
  if (found == handles_.end()) {
    ADD_FAILURE() << call << " on a handle the fake never gave out: " << handle;
    t_last_error = platform::kErrorInvalidHandle;
    return nullptr;
  }
  if (found->second.closes > 0) {
    ADD_FAILURE() << call << " on a " << KindName(static_cast<int>(found->second.kind))
                  << " handle that was already closed";
    t_last_error = platform::kErrorInvalidHandle;
    return nullptr;
  }
  return &found->second;
}

InternetHandle FakeInternet::OpenRoot(const WChar* agent, std::uint32_t accessType,
                                      const WChar* proxy, const WChar* proxyBypass,
                                      std::uint32_t flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("OpenRoot");
  RootRecord record{Optional(agent), accessType, Optional(proxy), Optional(proxyBypass), flags,
                    nullptr};
  // A root open consumes a script step only when that step makes it fail.
  if (!script_.empty()) {
    const Step& next = script_.front();
    const bool fail = std::holds_alternative<Exchange>(next)
                          ? std::get<Exchange>(next).fail_root_open
                          : std::get<ProxyCheck>(next).fail_root_open;
    if (fail) {
      const std::uint32_t error = std::holds_alternative<Exchange>(next)
                                      ? std::get<Exchange>(next).failure_error
                                      : platform::kErrorInternetCannotConnect;
      script_.pop_front();
      roots_.push_back(record);
      Fail(error);
      return nullptr;
    }
  }
  record.handle = NewHandle(Kind::kRoot, nullptr, roots_.size());
  roots_.push_back(record);
  return record.handle;
}

InternetHandle FakeInternet::Connect(InternetHandle root, const WChar* host, std::uint16_t port,
                                     const WChar* userName, const WChar* password,
                                     std::uint32_t service, std::uint32_t flags, std::uintptr_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("Connect");
  HandleState* parent = Live(root, "Connect");
  if (parent == nullptr) return nullptr;
  if (parent->kind != Kind::kRoot) {
    ADD_FAILURE() << "Connect under a " << KindName(static_cast<int>(parent->kind)) << " handle";
    Fail(platform::kErrorInvalidHandle);
    return nullptr;
  }
  if (script_.empty() || !std::holds_alternative<Exchange>(script_.front())) {
    ADD_FAILURE() << "unexpected Connect to " << Show(Optional(host)) << ":" << port
                  << (script_.empty() ? " (script used up)" : " (a proxy check was due)");
    Fail(platform::kErrorInternetCannotConnect);
    return nullptr;
  }
  LiveExchange live;
  live.script = std::get<Exchange>(std::move(script_.front()));
  script_.pop_front();
  const Exchange& script = live.script;
  RequestRecord& record = live.record;
  record.name = script.name;
  record.root = root;
  record.host = host != nullptr ? WString(host) : WString();
  record.port = port;
  record.user_name_given = userName != nullptr;
  record.password_given = password != nullptr;
  record.service = service;
  record.connect_flags = flags;
  if (script.host) {
    EXPECT_EQ(Utf8(record.host), Utf8(*script.host)) << "host of exchange \"" << script.name << "\"";
  }
  if (script.port) {
    EXPECT_EQ(port, *script.port) << "port of exchange \"" << script.name << "\"";
  }
  EXPECT_EQ(service, platform::kInternetServiceHttp) << "service of \"" << script.name << "\"";
  const bool fail = script.fail_connect;
  const std::uint32_t error = script.failure_error;
  exchanges_.push_back(std::move(live));
  if (fail) {
    Fail(error);
    return nullptr;
  }
  const InternetHandle connection = NewHandle(Kind::kConnection, root, exchanges_.size() - 1);
  exchanges_.back().record.connection = connection;
  return connection;
}

InternetHandle FakeInternet::OpenRequest(InternetHandle connection, const WChar* verb,
                                         const WChar* path, const WChar* version,
                                         const WChar* referrer, const WChar* const* acceptTypes,
                                         std::uint32_t flags, std::uintptr_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("OpenRequest");
  HandleState* parent = Live(connection, "OpenRequest");
  if (parent == nullptr) return nullptr;
  if (parent->kind != Kind::kConnection) {
    ADD_FAILURE() << "OpenRequest under a " << KindName(static_cast<int>(parent->kind))
                  << " handle";
    Fail(platform::kErrorInvalidHandle);
    return nullptr;
  }
  LiveExchange& live = exchanges_[parent->slot];
  RequestRecord& record = live.record;
  const Exchange& script = live.script;
  if (record.opened) {
    ADD_FAILURE() << "a second request on the connection of \"" << script.name << "\"";
  }
  record.opened = true;
  record.verb = Optional(verb);
  record.path = path != nullptr ? WString(path) : WString();
  record.version = Optional(version);
  record.referrer_given = referrer != nullptr;
  record.accept_types_given = acceptTypes != nullptr;
  record.flags = flags;
  if (script.verb) {
    EXPECT_EQ(Show(record.verb), Show(script.verb)) << "verb of \"" << script.name << "\"";
  }
  if (script.path) {
    EXPECT_EQ(Utf8(record.path), Utf8(*script.path)) << "path of \"" << script.name << "\"";
  }
  if (script.version) {
    EXPECT_EQ(Show(record.version), Show(script.version)) << "version of \"" << script.name << "\"";
  }
  if (script.flags) {
    EXPECT_EQ(flags, *script.flags) << std::hex << "request flags of \"" << script.name << "\"";
  }
  if (script.fail_open_request) {
    Fail(script.failure_error);
    return nullptr;
  }
  record.request = NewHandle(Kind::kRequest, connection, parent->slot);
  return record.request;
}

bool FakeInternet::AddRequestHeadersWide(InternetHandle request, const WChar* headers,
                                         std::uint32_t length, std::uint32_t modifiers) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("AddRequestHeadersWide");
  HandleState* state = Live(request, "AddRequestHeadersWide");
  if (state == nullptr) return false;
  if (state->kind != Kind::kRequest) {
    ADD_FAILURE() << "AddRequestHeadersWide on a " << KindName(static_cast<int>(state->kind));
    return Fail(platform::kErrorInvalidHandle);
  }
  exchanges_[state->slot].record.header_additions.push_back(
      {true, Utf8(Counted(headers, length)), length, modifiers});
  return true;
}

bool FakeInternet::AddRequestHeadersNarrow(InternetHandle request, const char* headers,
                                           std::uint32_t length, std::uint32_t modifiers) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("AddRequestHeadersNarrow");
  HandleState* state = Live(request, "AddRequestHeadersNarrow");
  if (state == nullptr) return false;
  if (state->kind != Kind::kRequest) {
    ADD_FAILURE() << "AddRequestHeadersNarrow on a " << KindName(static_cast<int>(state->kind));
    return Fail(platform::kErrorInvalidHandle);
  }
  exchanges_[state->slot].record.header_additions.push_back(
      {false, Counted(headers, length), length, modifiers});
  return true;
}

bool FakeInternet::SendRequest(InternetHandle request, const WChar* headers,
                               std::uint32_t headersLength, const void* body,
                               std::uint32_t bodyLength) {
  const Inside inside(*this, request);
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("SendRequest");
    HandleState* state = Live(request, "SendRequest");
    if (state == nullptr) return false;
    if (state->kind != Kind::kRequest) {
      ADD_FAILURE() << "SendRequest on a " << KindName(static_cast<int>(state->kind));
      return Fail(platform::kErrorInvalidHandle);
    }
    LiveExchange& live = exchanges_[state->slot];
    RequestRecord& record = live.record;
    const Exchange& script = live.script;
    ++record.sends;
    record.send_headers = headers != nullptr ? std::optional<WString>(Counted(headers, headersLength))
                                             : std::nullopt;
    record.send_headers_length = headersLength;
    record.sent_body = body != nullptr ? std::optional<std::string>(std::string(
                                             static_cast<const char*>(body), bodyLength))
                                       : std::nullopt;
    if (script.request_body) {
      if (script.request_body->empty()) {
        EXPECT_FALSE(record.sent_body.has_value() && !record.sent_body->empty())
            << "exchange \"" << script.name << "\" expects no body";
      } else {
        EXPECT_EQ(record.sent_body.value_or("<no body>"), *script.request_body)
            << "body of \"" << script.name << "\"";
      }
    }
    if (script.header_additions) {
      EXPECT_EQ(record.header_additions, *script.header_additions)
          << "header additions of \"" << script.name << "\": got" << Describe(record.header_additions)
          << "\nexpected" << Describe(*script.header_additions);
    }
    hook = script.before_send;
  }
  if (hook) hook();
  std::unique_lock<std::mutex> lock(mutex_);
  HandleState* state = Live(request, "SendRequest");
  if (state == nullptr) return false;
  const Exchange& script = exchanges_[state->slot].script;
  if (script.block_send) return BlockUntilReleased(lock, request, "SendRequest");
  if (script.fail_send || exchanges_[state->slot].record.sends <= script.failing_sends) {
    return Fail(script.failure_error);
  }
  t_last_error = platform::kErrorSuccess;
  return true;
}

bool FakeInternet::Query(InternetHandle handle, bool wide, std::uint32_t infoLevel, void* buffer,
                         std::uint32_t* bufferLength, std::uint32_t* index) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::string(wide ? "QueryInfoWide(" : "QueryInfoNarrow(") +
                   std::to_string(infoLevel) + ")");
  HandleState* state = Live(handle, wide ? "QueryInfoWide" : "QueryInfoNarrow");
  if (state == nullptr) return false;
  if (bufferLength == nullptr) {
    ADD_FAILURE() << "query without a buffer length";
    return Fail(platform::kErrorInvalidParameter);
  }
  const std::optional<std::string>* status = nullptr;
  const std::vector<HeaderField>* headers = nullptr;
  bool jumps = false;
  bool short_size = false;
  std::optional<std::uint32_t> reported_size;
  std::vector<QueryRecord>* queries = nullptr;
  static const std::vector<HeaderField> kNoHeaders;
  if (state->kind == Kind::kRequest) {
    const LiveExchange& live = exchanges_[state->slot];
    if (live.record.sends == 0) {
      ADD_FAILURE() << "query on \"" << live.script.name << "\" before its send";
    }
    status = &live.script.status_text;
    headers = &live.script.response_headers;
    jumps = live.script.index_jumps_to_not_found;
    short_size = live.script.needed_size_without_terminator;
    reported_size = live.script.reported_needed_size;
    queries = &exchanges_[state->slot].record.queries;
  } else if (state->kind == Kind::kUrl) {
    status = &checks_[state->slot].script.status_text;
    headers = &kNoHeaders;
  } else {
    ADD_FAILURE() << "query on a " << KindName(static_cast<int>(state->kind)) << " handle";
    return Fail(platform::kErrorInvalidHandle);
  }

  // The values the level stands for, in the order the server sent them.
  std::vector<std::string> values;
  std::string name_asked;
  if (infoLevel == platform::kHttpQueryStatusCode) {
    if (status->has_value()) values.push_back(**status);
  } else if (infoLevel == platform::kHttpQueryContentLength ||
             infoLevel == platform::kHttpQueryCustom) {
    std::string name = "Content-Length";
    if (infoLevel == platform::kHttpQueryCustom) {
      if (buffer == nullptr) {
        ADD_FAILURE() << "custom query without a name";
        return Fail(platform::kErrorInvalidParameter);
      }
      name.clear();
      if (wide) {
        const WChar* text = static_cast<const WChar*>(buffer);
        WString wide_name;
        for (std::uint32_t i = 0; i < *bufferLength / sizeof(WChar) && text[i] != 0; ++i) {
          wide_name += text[i];
        }
        name = Utf8(wide_name);
      } else {
        const char* text = static_cast<const char*>(buffer);
        for (std::uint32_t i = 0; i < *bufferLength && text[i] != 0; ++i) name += text[i];
      }
    }
    if (infoLevel == platform::kHttpQueryCustom) calls_.back().insert(calls_.back().size() - 1, "," + name);
    if (infoLevel == platform::kHttpQueryCustom) name_asked = name;
    for (const HeaderField& field : *headers) {
      if (SameName(field.name, name)) values.push_back(field.value);
    }
  } else {
    ADD_FAILURE() << "query for info level " << infoLevel << ", which the fake does not know";
    return Fail(platform::kErrorInvalidParameter);
  }

  if (queries != nullptr) {
    queries->push_back({wide, infoLevel,
                        infoLevel == platform::kHttpQueryCustom ? name_asked : std::string(),
                        *bufferLength});
  }

  const std::uint32_t occurrence = index != nullptr ? *index : 0;
  if (occurrence >= values.size()) return Fail(platform::kErrorHttpHeaderNotFound);
  const std::string& value = values[occurrence];
  const std::uint32_t unit = wide ? sizeof(WChar) : 1;
  const std::uint32_t needed = static_cast<std::uint32_t>((value.size() + 1) * unit);
  if (buffer == nullptr || *bufferLength < needed) {
    *bufferLength = reported_size ? *reported_size : short_size ? needed - unit : needed;
    return Fail(platform::kErrorInsufficientBuffer);
  }
  if (wide) {
    WChar* out = static_cast<WChar*>(buffer);
    for (std::size_t i = 0; i < value.size(); ++i) {
      out[i] = static_cast<WChar>(static_cast<unsigned char>(value[i]));
    }
    out[value.size()] = 0;
  } else {
    std::memcpy(buffer, value.c_str(), value.size() + 1);
  }
  *bufferLength = static_cast<std::uint32_t>(value.size() * unit);
  if (index != nullptr) {
    *index = jumps && occurrence + 1 == values.size() ? platform::kErrorHttpHeaderNotFound
                                                      : occurrence + 1;
  }
  t_last_error = platform::kErrorSuccess;
  return true;
}

bool FakeInternet::QueryInfoWide(InternetHandle request, std::uint32_t infoLevel, void* buffer,
                                 std::uint32_t* bufferLength, std::uint32_t* index) {
  return Query(request, true, infoLevel, buffer, bufferLength, index);
}

bool FakeInternet::QueryInfoNarrow(InternetHandle request, std::uint32_t infoLevel, void* buffer,
                                   std::uint32_t* bufferLength, std::uint32_t* index) {
  return Query(request, false, infoLevel, buffer, bufferLength, index);
}

bool FakeInternet::QueryDataAvailable(InternetHandle file, std::uint32_t* bytesAvailable) {
  const Inside inside(*this, file);
  if (bytesAvailable != nullptr) *bytesAvailable = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("QueryDataAvailable");
  const LiveExchange* found = LiveRequest(file, "QueryDataAvailable");
  if (found == nullptr) return false;
  const LiveExchange& live = *found;
  const Exchange& script = live.script;
  if (bytesAvailable == nullptr) {
    ADD_FAILURE() << "QueryDataAvailable without a count";
    return Fail(platform::kErrorInvalidParameter);
  }
  if (script.block_read_after && live.delivered >= *script.block_read_after) {
    return StalledRead(file, "QueryDataAvailable");
  }
  if (script.read_fails_after && live.delivered >= *script.read_fails_after) {
    return Fail(script.read_error);
  }
  *bytesAvailable = static_cast<std::uint32_t>(NextPiece(live, script.response_body.size()));
  t_last_error = platform::kErrorSuccess;
  return true;
}

bool FakeInternet::ReadData(InternetHandle file, void* buffer, std::uint32_t toRead,
                            std::uint32_t* bytesRead) {
  const Inside inside(*this, file);
  if (bytesRead != nullptr) *bytesRead = 0;
  std::function<void(std::size_t)> hook;
  std::size_t delivered = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("ReadData");
    const LiveExchange* found = LiveRequest(file, "ReadData");
    if (found == nullptr) return false;
    const LiveExchange& live = *found;
    if (live.record.sends == 0) {
      ADD_FAILURE() << "read on \"" << live.script.name << "\" before its send";
    }
    hook = live.script.before_read;
    delivered = live.delivered;
  }
  if (hook) hook(delivered);

  std::unique_lock<std::mutex> lock(mutex_);
  HandleState* state = Live(file, "ReadData");
  if (state == nullptr) return false;
  LiveExchange& live = exchanges_[state->slot];
  const Exchange& script = live.script;
  if (buffer == nullptr || bytesRead == nullptr) {
    ADD_FAILURE() << "ReadData without a buffer or count";
    return Fail(platform::kErrorInvalidParameter);
  }
  if (script.block_read_after && live.delivered >= *script.block_read_after) {
    return StalledRead(file, "ReadData");
  }
  if (script.read_fails_after && live.delivered >= *script.read_fails_after) {
    return Fail(script.read_error);
  }
  const std::size_t count = NextPiece(live, toRead);
  while (live.chunk < script.chunks.size() && live.chunk_used == script.chunks[live.chunk]) {
    ++live.chunk;
    live.chunk_used = 0;
  }
  if (live.chunk < script.chunks.size()) live.chunk_used += count;
  std::memcpy(buffer, script.response_body.data() + live.delivered, count);
  live.delivered += count;
  live.record.body_bytes_read = live.delivered;
  *bytesRead = static_cast<std::uint32_t>(count);
  t_last_error = platform::kErrorSuccess;
  return true;
}

bool FakeInternet::CloseHandle(InternetHandle handle) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto found = handles_.find(handle);
  if (found != handles_.end() && found->second.kind == Kind::kRequest &&
      found->second.closes == 0) {
    LiveExchange& live = exchanges_[found->second.slot];
    if (live.script.before_close) {
      const auto hook = live.script.before_close;
      const std::size_t delivered = live.delivered;
      lock.unlock();
      hook(delivered);
      lock.lock();
      found = handles_.find(handle);
    }
  }
  if (found == handles_.end()) {
    calls_.push_back("CloseHandle(unknown)");
    ADD_FAILURE() << "CloseHandle on a handle the fake never gave out: " << handle;
    return Fail(platform::kErrorInvalidHandle);
  }
  HandleState& state = found->second;
  calls_.push_back(std::string("CloseHandle(") + KindName(static_cast<int>(state.kind)) + ")");
  if (inside_.count(handle) > 0 && state.closes == 0) {
    ADD_FAILURE() << KindName(static_cast<int>(state.kind)) << " handle " << handle
                  << " closed while another call is inside it";
  }
  handle_closed_.notify_all();
  if (state.closes++ > 0) {
    ADD_FAILURE() << KindName(static_cast<int>(state.kind)) << " handle " << handle
                  << " closed a second time";
    return Fail(platform::kErrorInvalidHandle);
  }
  for (const auto& [child, child_state] : handles_) {
    if (child_state.parent == handle && child_state.closes == 0) {
      ADD_FAILURE() << KindName(static_cast<int>(state.kind)) << " handle closed before its "
                    << KindName(static_cast<int>(child_state.kind)) << " handle " << child;
    }
  }
  return true;
}

InternetHandle FakeInternet::OpenUrl(InternetHandle root, const WChar* url, const WChar* headers,
                                     std::uint32_t headersLength, std::uint32_t flags,
                                     std::uintptr_t) {
  const Inside inside(*this, root);
  std::unique_lock<std::mutex> lock(mutex_);
  calls_.push_back("OpenUrl");
  HandleState* parent = Live(root, "OpenUrl");
  if (parent == nullptr) return nullptr;
  if (parent->kind != Kind::kRoot) {
    ADD_FAILURE() << "OpenUrl under a " << KindName(static_cast<int>(parent->kind)) << " handle";
    Fail(platform::kErrorInvalidHandle);
    return nullptr;
  }
  if (script_.empty() || !std::holds_alternative<ProxyCheck>(script_.front())) {
    ADD_FAILURE() << "unexpected OpenUrl of " << Show(Optional(url))
                  << (script_.empty() ? " (script used up)" : " (an exchange was due)");
    Fail(platform::kErrorInternetCannotConnect);
    return nullptr;
  }
  LiveCheck live;
  live.script = std::get<ProxyCheck>(std::move(script_.front()));
  script_.pop_front();
  live.record.name = live.script.name;
  live.record.root = root;
  live.record.url = url != nullptr ? WString(url) : WString();
  live.record.headers = headers != nullptr ? std::optional<WString>(Counted(headers, headersLength))
                                           : std::nullopt;
  live.record.headers_length = headersLength;
  live.record.flags = flags;
  if (live.script.url) {
    EXPECT_EQ(Utf8(live.record.url), Utf8(*live.script.url)) << "URL of \"" << live.script.name << "\"";
  }
  if (live.script.flags) {
    EXPECT_EQ(flags, *live.script.flags) << std::hex << "flags of \"" << live.script.name << "\"";
  }
  const bool fail = live.script.fail_open;
  const bool block = live.script.block_open;
  checks_.push_back(std::move(live));
  if (block) {
    BlockUntilReleased(lock, root, "OpenUrl");
    return nullptr;
  }
  if (fail) {
    Fail(platform::kErrorInternetCannotConnect);
    return nullptr;
  }
  const InternetHandle handle = NewHandle(Kind::kUrl, root, checks_.size() - 1);
  checks_.back().record.handle = handle;
  return handle;
}

std::uint32_t FakeInternet::ErrorDialog(platform::WindowHandle parent, InternetHandle request,
                                        std::uint32_t error, std::uint32_t flags, void** data) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("ErrorDialog");
  dialogs_.push_back({parent, request, error, flags, data != nullptr});
  HandleState* state = Live(request, "ErrorDialog");
  if (state == nullptr) return platform::kErrorInvalidHandle;
  if (state->kind != Kind::kUrl) {
    ADD_FAILURE() << "the fake only shows the dialog for a proxy-check URL handle";
    return platform::kErrorCancelled;
  }
  return checks_[state->slot].script.dialog_result;
}

platform::WindowHandle FakeInternet::DesktopWindow() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("DesktopWindow");
  return DesktopWindowHandle();
}

std::uint32_t FakeInternet::LastError() { return t_last_error; }

void FakeInternet::SetLastErrorCode(std::uint32_t error) { t_last_error = error; }

}  // namespace corvel::fakes
