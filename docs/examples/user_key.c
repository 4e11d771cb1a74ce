/* User key: fetch it protected, then open it for the current Windows user. */
#include <windows.h>
#include <wincrypt.h>

#include "corvel/corvel.h"

/* Enough for the largest protected key the library hands out (1023 bytes
 * of blob as Base64, and the terminator). */
#define KEY_TEXT_BYTES 1365

/* The key as UTF-16 text with its terminator in *key (LocalFree it after
 * SecureZeroMemory), or FALSE. */
BOOL open_user_key(const wchar_t* token, wchar_t** key) {
  char text[KEY_TEXT_BYTES];
  BYTE blob[1024];
  DWORD blob_size = sizeof blob;
  DATA_BLOB in;
  DATA_BLOB out;

  *key = NULL;
  if (GetUserKey(token, text, (int32_t)sizeof text) != CORVEL_KEY_WRITTEN) return FALSE;
  if (!CryptStringToBinaryA(text, 0, CRYPT_STRING_BASE64, blob, &blob_size, NULL, NULL)) {
    return FALSE;
  }
  in.cbData = blob_size;
  in.pbData = blob;
  if (!CryptUnprotectData(&in, NULL, NULL, NULL, NULL, 0, &out)) return FALSE;
  *key = (wchar_t*)out.pbData;
  return TRUE;
}
