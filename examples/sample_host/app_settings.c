/* Step 4: per-user switches and strings. Each user has at most one switch
 * (a number, or on and off) and one string per app; a get answers the
 * user's whole list, whichever app asks. */
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "sample_host.h"
#include "transcript.h"

typedef struct SwitchSetting {
  const wchar_t* app;
  int by_number; /* IncrementEnableApp2 with status; else IncrementEnableApp */
  int32_t status;
} SwitchSetting;

static const SwitchSetting kSwitches[] = {
    {SAMPLE_APP, 0, 1},
    {SAMPLE_APP_BETA, 0, 0},
    {SAMPLE_APP_SYNC, 1, 7},
};

typedef struct StringSetting {
  const wchar_t* app;
  const char* value;
} StringSetting;

static const StringSetting kStrings[] = {
    {SAMPLE_APP, "theme=dark & font=serif"},
    {SAMPLE_APP_SYNC, "every 15 minutes"},
};

#define COUNT_OF(array) (sizeof(array) / sizeof((array)[0]))

/* The value goes into the query as it is given, so the host escapes it:
 * letters, digits and "-._~" as they are, every other byte of its UTF-8
 * as %XX. 0 when it does not fit. */
static int query_escape(const char* utf8, wchar_t* out, size_t capacity) {
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  size_t used = 0;
  for (; *utf8 != '\0'; ++utf8) {
    const unsigned char c = (unsigned char)*utf8;
    const int plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      strchr("-._~", c) != NULL;
    if (used + (plain ? 1 : 3) >= capacity) return 0;
    if (plain) {
      out[used++] = (wchar_t)c;
    } else {
      out[used++] = L'%';
      out[used++] = kHex[c >> 4];
      out[used++] = kHex[c & 15];
    }
  }
  out[used] = L'\0';
  return 1;
}

/* The fingerprint that goes with a string is the host's to choose (the
 * server keeps it beside the value); this host sends the MD5 of the text,
 * in lower-case hexadecimal, made with CryptoAPI. */
static int md5_hex(const char* text, wchar_t* hex, size_t capacity) {
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  BYTE digest[16];
  DWORD size = sizeof digest;
  int ok = 0;
  if (capacity < 33 || !CryptAcquireContextW(&provider, NULL, NULL, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    return 0;
  }
  if (CryptCreateHash(provider, CALG_MD5, 0, 0, &hash)) {
    if (CryptHashData(hash, (const BYTE*)text, (DWORD)strlen(text), 0) &&
        CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0) && size == sizeof digest) {
      DWORD i;
      for (i = 0; i < size; ++i) swprintf(hex + 2 * i, 3, L"%02x", digest[i]);
      ok = 1;
    }
    CryptDestroyHash(hash);
  }
  CryptReleaseContext(provider, 0);
  return ok;
}

/* Whether wide holds exactly the ASCII text narrow. */
static int same_text(const wchar_t* wide, const char* narrow) {
  for (; *narrow != '\0'; ++wide, ++narrow) {
    if (*wide != (unsigned char)*narrow) return 0;
  }
  return *wide == L'\0';
}

static void set_switches(const CorvelApi* corvel) {
  size_t i;
  for (i = 0; i < COUNT_OF(kSwitches); ++i) {
    const SwitchSetting* setting = &kSwitches[i];
    int32_t result;
    if (setting->by_number) {
      printf("  IncrementEnableApp2(L\"%ls\", L\"%ls\", %ld, %d /* HTTPS */)\n", setting->app,
             SAMPLE_TOKEN, (long)setting->status, SAMPLE_HTTPS);
      result = corvel->IncrementEnableApp2(setting->app, SAMPLE_TOKEN, setting->status, SAMPLE_HTTPS);
    } else {
      printf("  IncrementEnableApp(L\"%ls\", L\"%ls\", %ld /* %s */, %d /* HTTPS */)\n", setting->app,
             SAMPLE_TOKEN, (long)setting->status, setting->status ? "on" : "off", SAMPLE_HTTPS);
      result = corvel->IncrementEnableApp(setting->app, SAMPLE_TOKEN, setting->status, SAMPLE_HTTPS);
    }
    show_result(CORVEL_KIND_DATA, result);
    expect(result == CORVEL_OK, "the switch of %ls is set", setting->app);
  }
}

/* The switch set for this name, or NULL when none was. */
static const SwitchSetting* switch_named(const wchar_t* name) {
  size_t i;
  for (i = 0; i < COUNT_OF(kSwitches); ++i) {
    if (wcscmp(kSwitches[i].app, name) == 0) return &kSwitches[i];
  }
  return NULL;
}

static void get_switches(const CorvelApi* corvel) {
  NetAppStatus* flags = NULL;
  NetAppStatus2* numbers = NULL;
  int32_t count = 0, result, i;

  printf("  IncrementGetAppStat(L\"%ls\", L\"%ls\", &flags, &count, %d /* HTTPS */)\n", SAMPLE_APP,
         SAMPLE_TOKEN, SAMPLE_HTTPS);
  result = corvel->IncrementGetAppStat(SAMPLE_APP, SAMPLE_TOKEN, &flags, &count, SAMPLE_HTTPS);
  show_result(CORVEL_KIND_DATA, result);
  expect(result == CORVEL_OK && count == (int32_t)COUNT_OF(kSwitches),
         "the list holds the %d switches set", (int)COUNT_OF(kSwitches));
  for (i = 0; i < count && flags != NULL; ++i) {
    const SwitchSetting* setting = switch_named(flags[i].name);
    printf("    flags[%ld]: L\"%ls\" enabled %u\n", (long)i, flags[i].name, flags[i].enabled);
    expect(setting != NULL && flags[i].enabled == (setting->status != 0),
           "%ls is enabled exactly when its status is not 0", flags[i].name);
  }
  printf("  FreeNetAppStatus(flags)\n");
  show_release(corvel->FreeNetAppStatus(flags));

  count = 0;
  printf("  IncrementGetAppStat2(L\"%ls\", L\"%ls\", &numbers, &count, %d /* HTTPS */)\n", SAMPLE_APP,
         SAMPLE_TOKEN, SAMPLE_HTTPS);
  result = corvel->IncrementGetAppStat2(SAMPLE_APP, SAMPLE_TOKEN, &numbers, &count, SAMPLE_HTTPS);
  show_result(CORVEL_KIND_DATA, result);
  expect(result == CORVEL_OK && count == (int32_t)COUNT_OF(kSwitches),
         "the list holds the %d switches set", (int)COUNT_OF(kSwitches));
  for (i = 0; i < count && numbers != NULL; ++i) {
    const SwitchSetting* setting = switch_named(numbers[i].name);
    printf("    numbers[%ld]: L\"%ls\" status %ld\n", (long)i, numbers[i].name, (long)numbers[i].status);
    expect(setting != NULL && numbers[i].status == setting->status, "%ls has the status set",
           numbers[i].name);
  }
  printf("  FreeNetAppStatus2(numbers)\n");
  show_release(corvel->FreeNetAppStatus2(numbers));
}

static void set_strings(const CorvelApi* corvel) {
  size_t i;
  for (i = 0; i < COUNT_OF(kStrings); ++i) {
    wchar_t escaped[256], digest[40];
    int32_t result;
    if (!expect(query_escape(kStrings[i].value, escaped, COUNT_OF(escaped)) &&
                    md5_hex(kStrings[i].value, digest, COUNT_OF(digest)),
                "the value and its fingerprint are made")) {
      continue;
    }
    printf("  the value ");
    print_quoted(kStrings[i].value, strlen(kStrings[i].value));
    printf(" escaped for a query string, and its MD5 as the fingerprint:\n");
    printf("  IncrementSetAppString(L\"%ls\", L\"%ls\", L\"%ls\", L\"%ls\", %d /* HTTPS */)\n",
           kStrings[i].app, SAMPLE_TOKEN, escaped, digest, SAMPLE_HTTPS);
    result = corvel->IncrementSetAppString(kStrings[i].app, SAMPLE_TOKEN, escaped, digest, SAMPLE_HTTPS);
    show_result(CORVEL_KIND_DATA, result);
    expect(result == CORVEL_OK, "the string of %ls is set", kStrings[i].app);
  }
}

static void get_strings(const CorvelApi* corvel) {
  NetAppString* strings = NULL;
  int32_t count = 0, result, i;
  size_t j;

  printf("  IncrementGetAppString(L\"%ls\", L\"%ls\", &strings, &count, %d /* HTTPS */)\n", SAMPLE_APP,
         SAMPLE_TOKEN, SAMPLE_HTTPS);
  result = corvel->IncrementGetAppString(SAMPLE_APP, SAMPLE_TOKEN, &strings, &count, SAMPLE_HTTPS);
  show_result(CORVEL_KIND_DATA, result);
  expect(result == CORVEL_OK && count == (int32_t)COUNT_OF(kStrings),
         "the list holds the %d strings set", (int)COUNT_OF(kStrings));
  for (i = 0; i < count && strings != NULL; ++i) {
    printf("    strings[%ld]: L\"%ls\" = L\"%ls\"\n", (long)i, strings[i].name, strings[i].value);
  }
  /* Each string set comes back unescaped, under its app. */
  for (j = 0; j < COUNT_OF(kStrings); ++j) {
    int found = 0;
    for (i = 0; i < count && strings != NULL; ++i) {
      found |= wcscmp(strings[i].name, kStrings[j].app) == 0 &&
               same_text(strings[i].value, kStrings[j].value);
    }
    expect(found, "the list holds %ls = \"%s\"", kStrings[j].app, kStrings[j].value);
  }
  printf("  FreeNetAppStatus3(strings)\n");
  show_release(corvel->FreeNetAppStatus3(strings));
}

void step_app_settings(Sample* sample) {
  set_switches(&sample->corvel);
  get_switches(&sample->corvel);
  set_strings(&sample->corvel);
  get_strings(&sample->corvel);
  step_end("the lists hold what was set, whichever app asked for them");
}
