#include "cloud/user_key.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include <json/value.h>

#include "cloud/request_protocol.h"
#include "http/keyed_request.h"
#include "http/url_query.h"
#include "support/base64.h"
#include "support/json_text.h"
#include "platform/data_protection.h"
#include "support/md5.h"
#include "support/results.h"
#include "support/secure_memory.h"
#include "support/strings.h"

namespace corvel {
namespace {

// The protected blob must fit here.
constexpr std::int32_t kProtectedKeyCapacity = 1023;

const WString kResultHeader = CORVEL_W("API-RESULT");
const WString kVerifyHeader = CORVEL_W("API-VERIFY");

// The answer's result must be the text "1" (case ignored, which changes
// nothing for a digit); other services' "01" does not count here.
bool ResultIsSuccess(const FormPostRequest& request) {
  if (request.headers.empty()) return false;
  const auto found = request.headers.find(kResultHeader);
  return found != request.headers.end() && found->second == CORVEL_W("1");
}

// API-VERIFY must be exactly `expected` (lower-case hexadecimal).
bool DigestMatches(const FormPostRequest& request, const std::string& expected) {
  const auto found = request.headers.find(kVerifyHeader);
  return found != request.headers.end() && found->second == AnsiToWide(expected);
}

// Zeroes the text of a string member in the parsed document before the
// document frees it.
void WipeStringMember(const Json::Value& root, const char* name) {
  if (!root.isObject()) return;
  const Json::Value* member = root.find(name, name + std::strlen(name));
  const char* begin = nullptr;
  const char* end = nullptr;
  if (member != nullptr && member->isString() && member->getString(&begin, &end)) {
    SecureZero(const_cast<char*>(begin), static_cast<std::size_t>(end - begin));
  }
}

// The key member's text. Base64 is ASCII, so text with any other character
// is no key; ASCII passes the code-page conversions unchanged, which spares
// the key the copies they would make.
bool ReadKeyMember(const Json::Value& root, std::string& keyText) {
  if (!root.isObject()) return false;
  const Json::Value* member = root.find("key", "key" + 3);
  const char* begin = nullptr;
  const char* end = nullptr;
  if (member == nullptr || !member->isString() || !member->getString(&begin, &end)) return false;
  // The text ends at a zero character, as any C string of it would.
  end = std::find(begin, end, '\0');
  for (const char* c = begin; c != end; ++c) {
    if (static_cast<unsigned char>(*c) >= 0x80) return false;
  }
  keyText.assign(begin, end);
  return true;
}

}  // namespace

WString KeyServiceUrl() {
  WString url = DataApiEndpoint(/*https=*/true);
  url.pop_back();  // the endpoint ends with the query's "?"; this service sends none
  return url;
}

CKeyHttpRequest::~CKeyHttpRequest() { SecureClear(key_); }

bool FetchKeyStamp(const WString& url, WString& stamp) {
  FormPostRequest request(url, /*isSecure=*/1);
  request.SetParam(CORVEL_W("a"), CORVEL_W("common"));
  request.SetParam(CORVEL_W("m"), CORVEL_W("stamp"));
  if (!PostForm(request) || !ResultIsSuccess(request)) return false;
  if (!DigestMatches(request, CMd5(request.body).HexDigest())) return false;
  Json::Value root;
  if (!ParseJsonText(request.body.c_str(), root)) return false;
  stamp = JsonMemberToWide(root, "stamp");
  return true;
}

bool FetchThirdKey(const WString& url, const WString& stamp, const WString& token,
                   std::string& keyText) {
  if (stamp.empty() || token.empty()) return false;
  const WString unescaped = UnescapeUrl(token.c_str());
  const std::string narrow_stamp = WideToAnsi(stamp);
  const std::string sign = StampDigest(narrow_stamp, WideToAnsi(unescaped));

  FormPostRequest request(url, /*isSecure=*/1);
  request.SetParam(CORVEL_W("a"), CORVEL_W("thirdkey"));
  request.SetParam(CORVEL_W("m"), CORVEL_W("get"));
  request.SetParam(CORVEL_W("stamp"), stamp);
  request.SetParam(CORVEL_W("sign"), AnsiToWide(sign));
  request.SetParam(CORVEL_W("qt"), unescaped);
  if (!PostForm(request) || !ResultIsSuccess(request)) return false;

  // The body holds the key: it is digested where it lies, with no copy.
  if (!DigestMatches(request, StampDigest(narrow_stamp, request.body))) return false;

  Json::Value root;
  if (!ParseJsonText(request.body.c_str(), root)) return false;
  const bool found = ReadKeyMember(root, keyText);
  WipeStringMember(root, "key");
  return found;
}

std::int32_t CKeyHttpRequest::RetrieveKey() {
  WString stamp;
  if (!FetchKeyStamp(url_, stamp)) return KeyStepResult::kNotRetrieved;
  Wiped<char> key_text;
  if (!FetchThirdKey(url_, stamp, token_, key_text.get())) return KeyStepResult::kNotRetrieved;
  std::optional<std::string> decoded = Base64Decode(key_text.get().c_str());
  if (!decoded) return KeyStepResult::kNotRetrieved;
  // The bytes before the first zero byte are the key.
  decoded->resize(std::strlen(decoded->c_str()));
  SecureClear(key_);
  key_.swap(*decoded);
  SecureClear(*decoded);
  return KeyStepResult::kRetrieved;
}

std::int32_t ProtectKey(const void* bytes, std::uint32_t count, unsigned char* buffer,
                        std::int32_t capacity) {
  platform::DataProtection& protection = platform::GetDataProtection();
  void* blob = nullptr;
  std::uint32_t blob_size = 0;
  if (!protection.Protect(bytes, count, /*flags=*/0, &blob, &blob_size) || blob == nullptr) {
    protection.FreeBlob(blob);
    return KeyStepResult::kProtectFailed;
  }
  std::int32_t result = KeyStepResult::kProtectedTooLarge;
  if (capacity >= 0 && blob_size <= static_cast<std::uint32_t>(capacity)) {
    std::memcpy(buffer, blob, blob_size);
    result = static_cast<std::int32_t>(blob_size);
  }
  protection.FreeBlob(blob);
  return result;
}

std::int32_t GetProtectedUserKey(const WChar* token, char* buffer, std::int32_t capacity) {
  // Nothing can fit: no key is fetched only to be dropped.
  if (buffer == nullptr || capacity <= 0) return CORVEL_KEY_DOES_NOT_FIT;
  if (token == nullptr) return CORVEL_KEY_FAILED;

  std::array<unsigned char, kProtectedKeyCapacity> protected_key{};
  std::int32_t protected_size = 0;
  {
    CKeyHttpRequest request(KeyServiceUrl(), WString(token));
    if (request.RetrieveKey() != KeyStepResult::kRetrieved) return CORVEL_KEY_FAILED;
    Wiped<WChar> wide(AnsiToWide(request.key()));
    // The key's wide text with its terminator.
    const std::uint32_t bytes =
        static_cast<std::uint32_t>((wide.get().size() + 1) * sizeof(WChar));
    protected_size = ProtectKey(wide.get().c_str(), bytes, protected_key.data(),
                                kProtectedKeyCapacity);
  }
  if (protected_size <= 0) return CORVEL_KEY_FAILED;

  const std::optional<std::string> text =
      Base64Encode(protected_key.data(), static_cast<std::size_t>(protected_size));
  if (!text) return CORVEL_KEY_FAILED;
  if (text->size() >= static_cast<std::size_t>(capacity)) return CORVEL_KEY_DOES_NOT_FIT;
  std::memcpy(buffer, text->c_str(), text->size() + 1);
  return CORVEL_KEY_WRITTEN;
}

}  // namespace corvel
