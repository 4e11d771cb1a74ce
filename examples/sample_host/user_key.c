/* Step 5: the user's key. GetUserKey writes it protected for the current
 * Windows user (CryptProtectData) as Base64 text; only that user can open
 * it, with CryptUnprotectData. The key is a secret: this host prints its
 * length, never its text, and zeroes every buffer that held it in any form. */
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sample_host.h"
#include "transcript.h"

/* Roomy: the protected form is several times the key's length. */
#define KEY_BUFFER_BYTES 4096
#define SMALL_BUFFER_BYTES 16
#define SERVER_KEY_BYTES 1024

/* Base64 text to bytes with CryptoAPI; a buffer of its own (zero it, then
 * free it), or NULL. */
static BYTE* decode_base64(const char* text, DWORD* size) {
  BYTE* bytes;
  *size = 0;
  if (!CryptStringToBinaryA(text, 0, CRYPT_STRING_BASE64, NULL, size, NULL, NULL) || *size == 0 ||
      (bytes = (BYTE*)malloc(*size)) == NULL) {
    return NULL;
  }
  if (!CryptStringToBinaryA(text, 0, CRYPT_STRING_BASE64, bytes, size, NULL, NULL)) {
    SecureZeroMemory(bytes, *size);
    free(bytes);
    return NULL;
  }
  return bytes;
}

static void discard(BYTE* bytes, DWORD size) {
  if (bytes == NULL) return;
  SecureZeroMemory(bytes, size);
  free(bytes);
}

/* The key the library handed out, opened. Returns the opened bytes (the
 * key's UTF-16 text and its terminator), for LocalFree after zeroing. */
static DATA_BLOB open_key(const char* protected_text) {
  DATA_BLOB sealed, opened = {0, NULL};
  DWORD size = 0;
  BYTE* blob = decode_base64(protected_text, &size);
  printf("  CryptStringToBinaryA(buffer, 0, CRYPT_STRING_BASE64, ...)\n");
  if (!expect(blob != NULL, "the buffer holds Base64 text")) return opened;
  printf("    -> %lu bytes protected\n", (unsigned long)size);
  sealed.cbData = size;
  sealed.pbData = blob;
  printf("  CryptUnprotectData(&blob, NULL, NULL, NULL, NULL, CRYPTPROTECT_UI_FORBIDDEN, &opened)\n");
  if (CryptUnprotectData(&sealed, NULL, NULL, NULL, NULL, CRYPTPROTECT_UI_FORBIDDEN, &opened)) {
    printf("    -> TRUE: %lu bytes opened, the key as UTF-16 text and its terminator (not shown)\n",
           (unsigned long)opened.cbData);
  } else {
    expect(0, "CryptUnprotectData opens it (error %lu)", (unsigned long)GetLastError());
    opened.cbData = 0;
    opened.pbData = NULL;
  }
  discard(blob, size);
  return opened;
}

/* The server's key for the user as the library hands it out: its bytes up
 * to the first zero byte, as text of the ANSI code page, in UTF-16. Returns
 * the number of characters written to text, or -1. */
static int server_key_text(wchar_t* text, int capacity, long* length) {
  AdminAnswer answer;
  char key_b64[SERVER_KEY_BYTES];
  BYTE* key = NULL;
  DWORD size = 0, cut = 0;
  int characters = -1;

  if (server_get("keys?user=" SAMPLE_TOKEN_IN_QUERY, &answer) &&
      expect(json_member_integer(&answer.json, "length", length) &&
                 json_member_string(&answer.json, "key_b64", key_b64, sizeof key_b64),
             "the answer holds the key") &&
      expect((key = decode_base64(key_b64, &size)) != NULL, "the server's key is Base64")) {
    printf("    -> the server holds a key of %ld bytes for %s (not shown)\n", *length,
           SAMPLE_TOKEN_IN_QUERY);
    while (cut < size && key[cut] != 0) ++cut;
    characters = cut == 0 ? 0 : MultiByteToWideChar(CP_ACP, 0, (const char*)key, (int)cut, text, capacity);
    if (cut > 0 && characters == 0) characters = -1;
  }
  discard(key, size);
  SecureZeroMemory(key_b64, sizeof key_b64);
  admin_answer_free(&answer);
  return characters;
}

void step_user_key(Sample* sample) {
  const CorvelApi* corvel = &sample->corvel;
  char buffer[KEY_BUFFER_BYTES];
  char small[SMALL_BUFFER_BYTES];
  wchar_t server_text[SERVER_KEY_BYTES];
  DATA_BLOB opened = {0, NULL};
  long server_length = -1;
  int32_t result;
  int server_characters;

  memset(buffer, 0, sizeof buffer);
  printf("  GetUserKey(L\"%ls\", buffer, %d)\n", SAMPLE_TOKEN, KEY_BUFFER_BYTES);
  result = corvel->GetUserKey(SAMPLE_TOKEN, buffer, (int32_t)sizeof buffer);
  show_result(CORVEL_KIND_USER_KEY, result);
  if (expect(result == CORVEL_KEY_WRITTEN, "the key is written")) {
    printf("    buffer: %lu characters of Base64 and a terminator (not shown)\n",
           (unsigned long)strlen(buffer));
    opened = open_key(buffer);
  }

  server_characters = server_key_text(server_text, (int)(sizeof server_text / sizeof *server_text),
                                      &server_length);
  if (opened.pbData != NULL && server_characters >= 0) {
    const wchar_t* key = (const wchar_t*)opened.pbData;
    const int text = opened.cbData >= 2 && opened.cbData % 2 == 0 &&
                     key[opened.cbData / 2 - 1] == L'\0';
    const DWORD characters = text ? opened.cbData / 2 - 1 : 0;
    const int equal = text && characters == (DWORD)server_characters &&
                      memcmp(key, server_text, characters * sizeof(wchar_t)) == 0;
    if (expect(text, "the opened bytes are UTF-16 text with its terminator")) {
      printf("  the opened key, %lu characters, %s the server's key for %s\n",
             (unsigned long)characters, equal ? "equals" : "DIFFERS FROM", SAMPLE_TOKEN_IN_QUERY);
      expect(equal, "the opened key is the server's key");
    }
  }

  /* Too small a buffer: the library leaves it as it was. */
  memset(small, 'x', sizeof small);
  printf("  GetUserKey(L\"%ls\", small, %d)\n", SAMPLE_TOKEN, SMALL_BUFFER_BYTES);
  result = corvel->GetUserKey(SAMPLE_TOKEN, small, (int32_t)sizeof small);
  show_result(CORVEL_KIND_USER_KEY, result);
  expect(result == CORVEL_KEY_DOES_NOT_FIT && small[0] == 'x' && small[SMALL_BUFFER_BYTES - 1] == 'x',
         "a buffer too small gets nothing");

  SecureZeroMemory(buffer, sizeof buffer);
  SecureZeroMemory(small, sizeof small);
  SecureZeroMemory(server_text, sizeof server_text);
  if (opened.pbData != NULL) {
    SecureZeroMemory(opened.pbData, opened.cbData);
    LocalFree(opened.pbData);
  }
  printf("  SecureZeroMemory on every buffer that held the key in any form\n");
  step_end("CryptUnprotectData opened the key, and it is the server's key for the user");
}
