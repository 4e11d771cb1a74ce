#ifndef CORVEL_CLOUD_USER_KEY_H_
#define CORVEL_CLOUD_USER_KEY_H_

#include <cstdint>
#include <string>
#include <utility>

#include "platform/wide_string.h"

namespace corvel {

// The key service's address: HTTPS, the data API's host, "/api.php", no query.
WString KeyServiceUrl();

// One retrieval of the user's key. The key is held only as long as the
// object lives and is zeroed when it goes.
class CKeyHttpRequest {
 public:
  CKeyHttpRequest(WString url, WString token) : url_(std::move(url)), token_(std::move(token)) {}
  CKeyHttpRequest(const CKeyHttpRequest&) = delete;
  CKeyHttpRequest& operator=(const CKeyHttpRequest&) = delete;
  virtual ~CKeyHttpRequest();

  // Runs the stamp exchange and the key exchange and decodes the key:
  // KeyStepResult::kRetrieved when key() holds it (the decoded bytes up to
  // the first zero byte), else kNotRetrieved.
  std::int32_t RetrieveKey();
  const std::string& key() const { return key_; }

 private:
  WString url_;
  std::string key_;
  WString token_;
};

// The stamp exchange: true with the stamp when the answer passed its result
// and digest checks and was JSON (the stamp may be empty).
bool FetchKeyStamp(const WString& url, WString& stamp);

// The key exchange for a stamp and the token as the host passed it: true
// with the key's Base64 text when the answer passed its checks. Fails before
// sending anything when the stamp or the token is empty. The caller zeroes
// `keyText` when done with it.
bool FetchThirdKey(const WString& url, const WString& stamp, const WString& token,
                   std::string& keyText);

// Protects `count` bytes for the current user into `buffer`: the size of the
// protected blob; KeyStepResult::kProtectFailed when the service fails,
// kProtectedTooLarge when the blob is larger than `capacity`.
std::int32_t ProtectKey(const void* bytes, std::uint32_t count, unsigned char* buffer,
                        std::int32_t capacity);

// The operation behind GetUserKey: CORVEL_KEY_WRITTEN with the protected
// key's Base64 text and a terminator in `buffer`; CORVEL_KEY_DOES_NOT_FIT
// when it would not fit in `capacity` bytes (nothing written; a null buffer
// or a capacity of 0 or less asks nothing of the network); CORVEL_KEY_FAILED
// when the key was not obtained or not protected.
std::int32_t GetProtectedUserKey(const WChar* token, char* buffer, std::int32_t capacity);

}  // namespace corvel

#endif  // CORVEL_CLOUD_USER_KEY_H_
