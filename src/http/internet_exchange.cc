#include "http/internet_exchange.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "support/results.h"
#include "support/secure_memory.h"

namespace corvel {
namespace {

using platform::Internet;
using platform::InternetHandle;

constexpr WChar kHttpVersion[] = CORVEL_W("HTTP/1.0");
constexpr std::uint32_t kMaxInfoTextBytes = 260;
constexpr std::size_t kSmallQueryBytes = 520;
// A header value the service claims to be larger than this is not asked
// for again: nothing sent by a real server gets near it, and the size must
// not wrap when the terminator is added.
constexpr std::uint32_t kMaxHeaderQueryBytes = 1024 * 1024;
constexpr std::uint32_t kChunkBytes = 8192;
constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();

// The smallest whole number of growth steps that holds `bytes`; 0 when that
// does not fit a size.
std::size_t WholeSteps(std::size_t bytes) {
  constexpr std::size_t kStep = BodyBuffer::kGrowthStep;
  const std::size_t steps = bytes / kStep + (bytes % kStep != 0 ? 1 : 0);
  return steps > kMaxSize / kStep ? 0 : steps * kStep;
}

// The text in `buffer` up to its terminator, never past `units`.
template <typename Char>
std::basic_string<Char> TextIn(const Char* buffer, std::size_t units) {
  return std::basic_string<Char>(buffer, std::find(buffer, buffer + units, Char(0)));
}

template <typename Char>
bool QueryInfo(Internet& internet, InternetHandle request, std::uint32_t level, void* buffer,
               std::uint32_t* length, std::uint32_t* index) {
  if constexpr (sizeof(Char) == 1) {
    return internet.QueryInfoNarrow(request, level, buffer, length, index);
  } else {
    return internet.QueryInfoWide(request, level, buffer, length, index);
  }
}

// One custom-header query through a zero-filled buffer of `units` characters
// holding `name`, stating `statedBytes` (never more than the buffer has). On
// failure `reportedBytes` is what the service left in the length.
template <typename Char>
bool TryCustomHeader(Internet& internet, InternetHandle request,
                     const std::basic_string<Char>& name, std::size_t units,
                     std::uint32_t statedBytes, std::uint32_t* index,
                     std::uint32_t& reportedBytes, std::basic_string<Char>& value) {
  // The usual header is short: only a longer one costs an allocation.
  Char small[kSmallQueryBytes / sizeof(Char)];
  std::unique_ptr<Char[]> large;
  Char* buffer = small;
  if (units <= std::size(small)) {
    std::fill(small, small + units, Char(0));
  } else {
    large.reset(new (std::nothrow) Char[units]());
    if (!large) return false;
    buffer = large.get();
  }
  std::copy(name.begin(), name.end(), buffer);
  std::uint32_t length = statedBytes;
  if (!QueryInfo<Char>(internet, request, platform::kHttpQueryCustom, buffer, &length, index)) {
    reportedBytes = length;
    return false;
  }
  // A length beyond the buffer is not believed.
  value = TextIn(buffer, std::min(length, statedBytes) / sizeof(Char));
  return true;
}

}  // namespace

BodyBuffer::BodyBuffer(BodyBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      secret_(other.secret_) {}

BodyBuffer& BodyBuffer::operator=(BodyBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    secret_ = other.secret_;
  }
  return *this;
}

bool BodyBuffer::Reserve(std::size_t bytes) { return bytes <= capacity_ || MoveTo(bytes); }

bool BodyBuffer::Append(const void* bytes, std::size_t count) {
  if (count == 0) return true;
  if (count > kMaxSize - size_) return false;
  const std::size_t needed = size_ + count;
  if (needed > capacity_) {
    const std::size_t least = WholeSteps(needed);
    if (least == 0) return false;
    const std::size_t half_again =
        capacity_ / 2 > kMaxSize - capacity_ ? 0 : WholeSteps(capacity_ + capacity_ / 2);
    if (!(half_again > least && MoveTo(half_again)) && !MoveTo(least)) return false;
  }
  std::memcpy(data_ + size_, bytes, count);
  size_ = needed;
  return true;
}

bool BodyBuffer::MoveTo(std::size_t capacity) {
  // A fresh block rather than realloc, so that the old one can be wiped
  // before it is given back.
  char* fresh = new (std::nothrow) char[capacity];
  if (fresh == nullptr) return false;
  if (data_ != nullptr) std::memcpy(fresh, data_, size_);
  Release();
  data_ = fresh;
  capacity_ = capacity;
  return true;
}

void BodyBuffer::Release() {
  if (data_ == nullptr) return;
  if (secret_) SecureZero(data_, capacity_);
  delete[] data_;
  data_ = nullptr;
  capacity_ = 0;
}

bool InternetExchange::OpenRoot(NetPermitRequest& permit, const WChar* agent) {
  root_ = OpenPermittedInternet(permit, agent, platform::kInternetOpenTypePreconfig, nullptr,
                                nullptr, 0);
  return root_ != nullptr;
}

bool InternetExchange::Connect(const WChar* host, std::uint16_t port) {
  connection_ = internet_.Connect(root_, host, port, nullptr, nullptr,
                                  platform::kInternetServiceHttp, 0, 0);
  return connection_ != nullptr;
}

bool InternetExchange::OpenRequest(const WChar* verb, const WChar* path, std::uint32_t flags) {
  request_ =
      internet_.OpenRequest(connection_, verb, path, kHttpVersion, nullptr, nullptr, flags, 0);
  return request_ != nullptr;
}

bool InternetExchange::OpenUrl(const WChar* url, std::uint32_t flags) {
  request_ = internet_.OpenUrl(root_, url, nullptr, 0, flags, 0);
  return request_ != nullptr;
}

bool InternetExchange::Send(const WChar* headers, std::uint32_t headersLength, const void* body,
                            std::uint32_t bodyLength) {
  return internet_.SendRequest(request_, headers, headersLength, body, bodyLength);
}

void InternetExchange::CloseRequest() { CloseOnce(request_); }

void InternetExchange::Close() {
  CloseOnce(request_);
  CloseOnce(connection_);
  CloseOnce(root_);
}

void InternetExchange::CloseOnce(InternetHandle& handle) {
  if (handle == nullptr) return;
  internet_.CloseHandle(handle);
  handle = nullptr;
}

bool QueryInfoText(Internet& internet, InternetHandle request, std::uint32_t level,
                   std::uint32_t bufferBytes, WString& text) {
  WChar buffer[kMaxInfoTextBytes / sizeof(WChar)] = {};
  const std::uint32_t stated = std::min<std::uint32_t>(bufferBytes, sizeof(buffer));
  std::uint32_t length = stated;
  if (!internet.QueryInfoWide(request, level, buffer, &length, nullptr)) return false;
  text = TextIn(buffer, std::min(length, stated) / sizeof(WChar));
  return true;
}

template <typename Char>
bool QueryCustomHeader(Internet& internet, InternetHandle request,
                       const std::basic_string<Char>& name, std::size_t firstBytes,
                       SecondTry secondTry, std::uint32_t* index,
                       std::basic_string<Char>& value) {
  constexpr std::size_t kUnit = sizeof(Char);
  constexpr std::uint32_t kMaxBytes = std::numeric_limits<std::uint32_t>::max();
  // Every buffer holds the name and its terminator, and states its size in
  // 32 bits.
  if (name.size() >= kMaxBytes / kUnit || firstBytes > kMaxBytes) return false;
  const std::size_t name_units = name.size() + 1;
  std::uint32_t reported = 0;
  if (TryCustomHeader(internet, request, name,
                      std::max((firstBytes + kUnit - 1) / kUnit, name_units),
                      static_cast<std::uint32_t>(firstBytes), index, reported, value)) {
    return true;
  }
  if (secondTry == SecondTry::kWhenTooSmall &&
      internet.LastError() != platform::kErrorInsufficientBuffer) {
    return false;
  }
  if (reported > kMaxHeaderQueryBytes) return false;
  // The size asked for, rounded up to whole characters, and one more.
  const std::size_t units = std::max((reported + kUnit - 1) / kUnit + 1, name_units);
  return TryCustomHeader(internet, request, name, units,
                         static_cast<std::uint32_t>(units * kUnit), index, reported, value);
}

template bool QueryCustomHeader<char>(Internet&, InternetHandle, const std::string&, std::size_t,
                                      SecondTry, std::uint32_t*, std::string&);
template bool QueryCustomHeader<WChar>(Internet&, InternetHandle, const WString&, std::size_t,
                                       SecondTry, std::uint32_t*, WString&);

std::int32_t ReadBody(Internet& internet, InternetHandle request, BodyBuffer& body,
                      std::size_t ceiling, const std::function<bool()>& stopRequested) {
  char chunk[kChunkBytes];
  std::int32_t result;
  for (;;) {
    std::uint32_t got = 0;
    if (!internet.ReadData(request, chunk, kChunkBytes, &got)) {
      result = BodyReadResult::kReadFailed;
      break;
    }
    got = std::min(got, kChunkBytes);
    if (got > ceiling - std::min(ceiling, body.size())) {
      result = BodyReadResult::kOverCeiling;
      break;
    }
    if (!body.Append(chunk, got)) {
      result = BodyReadResult::kNoMemory;
      break;
    }
    if (stopRequested && stopRequested()) {
      result = BodyReadResult::kStopped;
      break;
    }
    if (got == 0) {
      result = BodyReadResult::kEnded;
      break;
    }
  }
  if (body.secret()) SecureZero(chunk, sizeof(chunk));
  return result;
}

}  // namespace corvel
