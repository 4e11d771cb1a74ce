#include "http/blocking_call.h"

#include <atomic>
#include <chrono>
#include <new>
#include <utility>

#include "support/secure_memory.h"

namespace corvel {
namespace {

std::atomic<std::size_t> g_stranded{0};

}  // namespace

std::size_t BlockingCall::Stranded() { return g_stranded.load(); }

std::shared_ptr<BlockingCall> BlockingCall::Make(platform::Internet& internet, Kind kind,
                                                 std::size_t cap) {
  if (g_stranded.load() >= cap) {
    internet.SetLastErrorCode(platform::kErrorInternetTimeout);
    return nullptr;
  }
  try {
    return std::make_shared<BlockingCall>(internet, kind);
  } catch (const std::bad_alloc&) {
    internet.SetLastErrorCode(platform::kErrorNotEnoughMemory);
    return nullptr;
  }
}

BlockingCall::BlockingCall(platform::Internet& internet, Kind kind)
    : internet_(internet), kind_(kind) {}

BlockingCall::~BlockingCall() {
  // A form body carries a token.
  if (body_) SecureClear(*body_);
}

bool BlockingCall::SetSend(platform::InternetHandle request, const WChar* headers,
                           std::uint32_t headersLength, const void* body,
                           std::uint32_t bodyLength) {
  try {
    if (headers != nullptr) {
      text_ = headersLength == platform::kTextToTerminator ? WString(headers)
                                                           : WString(headers, headersLength);
    }
    if (body != nullptr) body_.emplace(static_cast<const char*>(body), bodyLength);
  } catch (const std::bad_alloc&) {
    return false;
  }
  handle_ = request;
  headers_length_ = headersLength;
  return true;
}

bool BlockingCall::SetOpenUrl(platform::InternetHandle root, const WChar* url,
                              std::uint32_t flags) {
  try {
    text_ = WString(url);
  } catch (const std::bad_alloc&) {
    return false;
  }
  handle_ = root;
  flags_ = flags;
  return true;
}

void BlockingCall::SetCloses(platform::InternetHandle child, platform::InternetHandle middle,
                             platform::InternetHandle parent) {
  closes_[0] = child;
  closes_[1] = middle;
  closes_[2] = parent;
}

bool BlockingCall::Start(const std::shared_ptr<BlockingCall>& call) {
  auto* held = new (std::nothrow) std::shared_ptr<BlockingCall>(call);
  if (held == nullptr) return false;
  if (call->internet_.RunOnOwnThread(&Main, held)) return true;
  delete held;
  return false;
}

std::uint32_t BlockingCall::Main(void* held) {
  const std::unique_ptr<std::shared_ptr<BlockingCall>> owner(
      static_cast<std::shared_ptr<BlockingCall>*>(held));
  BlockingCall& call = **owner;
  call.Perform();
  bool stranded;
  {
    std::lock_guard<std::mutex> lock(call.mutex_);
    call.done_ = true;
    stranded = call.stranded_;
  }
  call.changed_.notify_all();
  if (stranded) {
    // Nobody waits for the results: the handles are this thread's alone.
    call.CloseAll(call.opened_);
    g_stranded.fetch_sub(1);
  }
  return 0;
}

void BlockingCall::Perform() {
  switch (kind_) {
    case Kind::kSend:
      for (int attempt = 1;; ++attempt) {
        ok_ = internet_.SendRequest(handle_, text_ ? text_->c_str() : nullptr, headers_length_,
                                    body_ ? body_->data() : nullptr,
                                    body_ ? static_cast<std::uint32_t>(body_->size()) : 0);
        error_ = internet_.LastError();
        // A TLS handshake that failed has sent nothing of the request, and
        // Wine's fails now and then under load where a second one holds.
        if (ok_ || error_ != platform::kErrorInternetSecurityChannelError || attempt == 2 ||
            GivenUp()) {
          break;
        }
      }
      if (body_) SecureClear(*body_);
      break;
    case Kind::kOpenUrl:
      opened_ = internet_.OpenUrl(handle_, text_->c_str(), nullptr, 0, flags_, 0);
      ok_ = opened_ != nullptr;
      error_ = internet_.LastError();
      break;
    case Kind::kClose:
      CloseAll(nullptr);
      ok_ = true;
      break;
  }
}

bool BlockingCall::GivenUp() {
  std::lock_guard<std::mutex> lock(mutex_);
  return given_up_;
}

void BlockingCall::CloseAll(platform::InternetHandle first) {
  if (first != nullptr) internet_.CloseHandle(first);
  for (platform::InternetHandle& handle : closes_) {
    if (handle != nullptr) internet_.CloseHandle(std::exchange(handle, nullptr));
  }
}

bool BlockingCall::Wait(std::optional<std::uint32_t> milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto over = [this] { return done_ || given_up_; };
  if (milliseconds) {
    changed_.wait_for(lock, std::chrono::milliseconds(*milliseconds), over);
  } else {
    changed_.wait(lock, over);
  }
  return done_;
}

void BlockingCall::GiveUp() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    given_up_ = true;
  }
  changed_.notify_all();
}

bool BlockingCall::Strand(platform::InternetHandle child, platform::InternetHandle middle,
                          platform::InternetHandle parent) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (done_) return false;
  // A close's own handles are in place already.
  if (kind_ != Kind::kClose) SetCloses(child, middle, parent);
  stranded_ = true;
  given_up_ = true;  // nobody waits: a failed handshake is not tried again
  g_stranded.fetch_add(1);
  return true;
}

}  // namespace corvel
