#ifndef CORVEL_HTTP_INTERNET_EXCHANGE_H_
#define CORVEL_HTTP_INTERNET_EXCHANGE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "http/permission_gate.h"
#include "platform/internet.h"
#include "platform/wide_string.h"

namespace corvel {

// A response body in one block, grown in whole steps of 8192 bytes and by
// half again at least, so that a large body is not copied once per chunk. A
// secret buffer zeroes every block it gives up: on growth, on release and
// when another buffer is moved into it.
class BodyBuffer {
 public:
  static constexpr std::size_t kGrowthStep = 8192;
  enum class Contents { kPlain, kSecret };

  explicit BodyBuffer(Contents contents = Contents::kPlain)
      : secret_(contents == Contents::kSecret) {}
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  // The storage goes with the move; `other` is left empty.
  BodyBuffer(BodyBuffer&& other) noexcept;
  BodyBuffer& operator=(BodyBuffer&& other) noexcept;
  ~BodyBuffer() { Release(); }

  // Room for `bytes` in all, exactly; false when the block cannot grow.
  bool Reserve(std::size_t bytes);
  // False (nothing changes) when the block cannot grow to hold them.
  bool Append(const void* bytes, std::size_t count);

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool secret() const { return secret_; }

 private:
  bool MoveTo(std::size_t capacity);
  void Release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool secret_ = false;
};

// The handles of one WinINet exchange: the root (opened only through the
// permission gate), the connection and the request, or the root and an
// opened URL. Each handle is closed once, child before parent, at the
// latest when the object goes. All go through the installed Internet
// service, the one the gate opens roots with.
class InternetExchange {
 public:
  InternetExchange() : internet_(platform::GetInternet()) {}
  InternetExchange(const InternetExchange&) = delete;
  InternetExchange& operator=(const InternetExchange&) = delete;
  ~InternetExchange() { Close(); }

  // False when the gate refused or WinINet failed.
  bool OpenRoot(NetPermitRequest& permit, const WChar* agent);
  bool Connect(const WChar* host, std::uint16_t port);
  // An HTTP/1.0 request with no referrer and no accept types.
  bool OpenRequest(const WChar* verb, const WChar* path, std::uint32_t flags);
  // Opens `url` under the root; its handle takes the request's place.
  bool OpenUrl(const WChar* url, std::uint32_t flags);
  bool Send(const WChar* headers, std::uint32_t headersLength, const void* body,
            std::uint32_t bodyLength);

  // The request (or opened URL) alone, so that another can be opened.
  void CloseRequest();
  void Close();

  platform::Internet& internet() const { return internet_; }
  platform::InternetHandle request() const { return request_; }

 private:
  void CloseOnce(platform::InternetHandle& handle);

  platform::Internet& internet_;
  platform::InternetHandle root_ = nullptr;
  platform::InternetHandle connection_ = nullptr;
  platform::InternetHandle request_ = nullptr;
};

// A wide value of a fixed level (a status, a Content-Length) read through a
// zero-filled buffer of `bufferBytes` (at most 260) without an occurrence
// index; false when the query fails.
bool QueryInfoText(platform::Internet& internet, platform::InternetHandle request,
                   std::uint32_t level, std::uint32_t bufferBytes, WString& text);

// When a custom-header query is made a second time, through a buffer of the
// size the service reported.
enum class SecondTry { kWhenTooSmall, kAfterAnyFailure };

// The value of the response header `name` through a zero-filled buffer that
// holds the name, stating `firstBytes` to the service first. A reported size
// above 1 MiB is not asked for. With `index` (may be null) the occurrence
// it names is read and the service moves it on. False when the answer does
// not carry the header or memory runs out; `value` is then unchanged.
template <typename Char>
bool QueryCustomHeader(platform::Internet& internet, platform::InternetHandle request,
                       const std::basic_string<Char>& name, std::size_t firstBytes,
                       SecondTry secondTry, std::uint32_t* index,
                       std::basic_string<Char>& value);

inline constexpr std::size_t kNoBodyCeiling = std::numeric_limits<std::size_t>::max();

// Reads the body in chunks of 8192 bytes into `body` until a read of 0 bytes
// (BodyReadResult::kEnded). A chunk that would take the body past `ceiling`
// is not kept; `stopRequested` (may be empty) is asked after every chunk that
// is. The chunk buffer is zeroed afterwards when `body` is secret.
std::int32_t ReadBody(platform::Internet& internet, platform::InternetHandle request,
                      BodyBuffer& body, std::size_t ceiling,
                      const std::function<bool()>& stopRequested);

}  // namespace corvel

#endif  // CORVEL_HTTP_INTERNET_EXCHANGE_H_
