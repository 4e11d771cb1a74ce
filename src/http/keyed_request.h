#ifndef CORVEL_HTTP_KEYED_REQUEST_H_
#define CORVEL_HTTP_KEYED_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "http/url_query.h"
#include "platform/internet.h"
#include "platform/wide_string.h"

namespace corvel {

// The agent string of the form POSTs.
inline constexpr WChar kKeyedRequestAgent[] = CORVEL_W(
    "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1; Trident/4.0; .NET CLR 2.0.50727; Nimbrel)");

// A growable byte buffer that grows in whole steps of 8192 bytes. What it
// held is zeroed before its storage is released or moved, since it may hold
// a secret.
class CCustomMemFile {
 public:
  static constexpr std::size_t kGrowthStep = 8192;

  CCustomMemFile() = default;
  CCustomMemFile(const CCustomMemFile&) = delete;
  CCustomMemFile& operator=(const CCustomMemFile&) = delete;
  virtual ~CCustomMemFile();

  // Copies `count` bytes at the write position; false (nothing changes)
  // when the storage cannot be grown to hold them.
  bool Write(const void* bytes, std::size_t count);
  // The stored bytes up to the first zero byte among them.
  std::string ReadText() const;

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return size_; }

 private:
  unsigned char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t position_ = 0;
  std::size_t size_ = 0;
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
// "200" and its body was read to the end, with request.body and
// request.headers filled. False for every failure; request.headers may then
// hold what was captured before it, and request.body is unchanged. Every
// handle it opens is closed before it returns.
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
