#include "wire_checks.h"

#include <windows.h>
#include <wincrypt.h>

namespace corvel::e2e {

std::string Md5Hex(const std::string& data) {
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  BYTE digest[16];
  DWORD length = sizeof digest;
  std::string hex;
  if (CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    if (CryptCreateHash(provider, CALG_MD5, 0, 0, &hash)) {
      if (CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size()), 0) &&
          CryptGetHashParam(hash, HP_HASHVAL, digest, &length, 0)) {
        static const char kDigits[] = "0123456789abcdef";
        for (DWORD i = 0; i < length; ++i) {
          hex.push_back(kDigits[digest[i] >> 4]);
          hex.push_back(kDigits[digest[i] & 15]);
        }
      }
      CryptDestroyHash(hash);
    }
    CryptReleaseContext(provider, 0);
  }
  return hex;
}

Parameters SplitQuery(const std::string& query) {
  Parameters out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(start, end - start);
    const std::size_t eq = item.find('=');
    out.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

}  // namespace corvel::e2e
