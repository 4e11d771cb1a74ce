#ifndef CORVEL_HTTP_KEYED_REQUEST_H_
#define CORVEL_HTTP_KEYED_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "http/body_buffer.h"
#include "http/url_query.h"
#include "platform/internet.h"
#include "platform/wide_string.h"

namespace corvel {

// The agent string of the form POSTs.
inline constexpr WChar kKeyedRequestAgent[] = CORVEL_W(
    "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1; Trident/4.0; .NET CLR 2.0.50727; Nimbrel)");

// A growable byte buffer, a secret BodyBuffer read as text: it grows in
// whole steps of 8192 bytes, and what it held is zeroed before its storage
// is released or moved, since it may hold the key.
class CCustomMemFile {
 public:
  static constexpr std::size_t kGrowthStep = BodyBuffer::kGrowthStep;

  CCustomMemFile() = default;
  CCustomMemFile(const CCustomMemFile&) = delete;
  CCustomMemFile& operator=(const CCustomMemFile&) = delete;
  virtual ~CCustomMemFile() = default;

  // Copies `count` bytes at the end; false (nothing changes) when the
  // storage cannot be grown to hold them.
  bool Write(const void* bytes, std::size_t count) { return buffer_.Append(bytes, count); }
  // The stored bytes up to the first zero byte among them.
  std::string ReadText() const;

  std::size_t capacity() const { return buffer_.capacity(); }
  std::size_t size() const { return buffer_.size(); }

  // The storage itself, for a body read to fill.
  BodyBuffer& buffer() { return buffer_; }

 private:
  BodyBuffer buffer_{BodyBuffer::Contents::kSecret};
};

// One HTML-form POST and its answer. The body may carry a secret: it is
// zeroed when the request is destroyed.
struct FormPostRequest {
  FormPostRequest(WString requestUrl, std::int32_t isSecure)
      : url(std::move(requestUrl)), secure(isSecure) {}
  FormPostRequest(const FormPostRequest&) = delete;
  FormPostRequest& operator=(const FormPostRequest&) = delete;
  ~FormPostRequest();

  // Stores `value` under `key`, replacing an earlier value.
  void SetParam(const WString& key, const WString& value) { params[key] = value; }

  WString url;
  std::int32_t secure = 0;           // nonzero: TLS
  FormItems rawItems;                // sent first, as they are
  FormParams params;                 // in key order
  std::string body;                  // the answer's body text, after a successful PostForm
  std::map<WString, WString> headers;  // captured API-RESULT and API-VERIFY
};

// Performs the POST on the calling thread: true when the answer had status
// "200" and its body, of at most 5 MiB, was read to the end, with
// request.body and request.headers filled. False for every failure (a longer
// body among them, read no further); request.headers may then hold what was
// captured before it, and request.body is unchanged. Every handle it opens
// is closed before it returns.
bool PostForm(FormPostRequest& request);

// Empties `headers`, then stores API-RESULT and API-VERIFY, in that order,
// when the answer on `request` carries them.
void CaptureKeyHeaders(platform::Internet& internet, platform::InternetHandle request,
                       std::map<WString, WString>& headers);

// The first occurrence of header `name` on `request`, whatever its length:
// true with `value`, false when the answer does not carry it.
bool QueryHeaderText(platform::Internet& internet, platform::InternetHandle request,
                     const WString& name, WString& value);

}  // namespace corvel

#endif  // CORVEL_HTTP_KEYED_REQUEST_H_
