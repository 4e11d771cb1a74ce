/*
 * Corvel: cloud data, switches, strings, user key and push messages for the
 * apps of a host process. Public interface of Corvel.dll, for 32-bit (x86)
 * and 64-bit (x64) Windows hosts alike; each loads the DLL of its own
 * architecture.
 *
 * Every function has an undecorated name and the cdecl calling convention
 * (on x64, the platform's only one).
 * Text from the host is zero-terminated UTF-16. Records handed to the host
 * come from the library's heap and go back through the Free functions below;
 * never release them any other way and never put memory of your own into
 * NetSessionData.data.
 *
 * The header compiles as C99 and as C++.
 */
#ifndef CORVEL_CORVEL_H_
#define CORVEL_CORVEL_H_

/* The version of the SDK this header belongs to; Corvel.dll's version
 * resource (FileVersion, ProductVersion) carries the same numbers. */
#define CORVEL_VERSION_MAJOR 0
#define CORVEL_VERSION_MINOR 1
#define CORVEL_VERSION_PATCH 0
#define CORVEL_VERSION_STRING "0.1.0"

#include <stddef.h>
#include <stdint.h>

/* CORVEL_API is how the prototypes below are declared. A host that links an
 * import library (corvel.lib, libcorvel.dll.a) gets __declspec(dllimport),
 * so that its calls go through the import table at once instead of through
 * a thunk the linker adds. Define CORVEL_NO_DLLIMPORT before including this
 * header in a host that loads Corvel.dll with GetProcAddress and links no
 * import library; the DLL's own build defines CORVEL_BUILDING_DLL (its
 * exports come from corvel.def). Neither changes a name, a calling
 * convention or a layout. */
#if defined(_WIN32) && !defined(CORVEL_BUILDING_DLL) && !defined(CORVEL_NO_DLLIMPORT)
#define CORVEL_API __declspec(dllimport)
#else
#define CORVEL_API
#endif

#if defined(_WIN32)
#define CORVEL_CALL __cdecl
typedef wchar_t CorvelWChar;
#elif defined(__cplusplus)
/* Native (non-Windows) builds of the library keep 16-bit text units. */
#define CORVEL_CALL
typedef char16_t CorvelWChar;
#else
#define CORVEL_CALL
typedef uint16_t CorvelWChar;
#endif

/* A flag that travels in a 32-bit slot; only its low byte counts. */
typedef int32_t CorvelBool;

/* Window handle of the host, as the Windows headers define HWND. */
typedef struct HWND__* CorvelWindow;

#define CORVEL_TEXT_CHARS 260    /* 259 characters and a terminator */
#define CORVEL_LONG_TEXT_CHARS 2048

/* BEGIN result codes: written from src/support/result_list.h by
 * tools/results/generate-public-results; do not edit by hand. */

/* Results of the data exports: IncrementDataUploadW, IncrementDataGetW and
 * the switch and string exports. The CORVEL_SERVER_ codes are API-RESULT
 * codes of the server, passed on as they came; any other value is one too
 * (for example 500). */
/* The server answered success and the answer was verified. */
#define CORVEL_OK 1
/* No HTTP 200 with a whole answer, the stamp request's included: the
 * server was not reached, TLS, a proxy or the permission gate refused, or
 * it answered another status. Also: an upload's or download's stamp
 * retries were used up, or an upload got a null record, app id or token. */
#define CORVEL_ERR_TRANSFER (-1)
/* The answer, the stamp answer's included, was not in the expected form.
 * Also: a needed output pointer was null, a call other than an upload got
 * a null app id or token, a switch or string call's stamp retries were
 * used up, or memory ran out. */
#define CORVEL_ERR_ANSWER (-2)
/* The answer failed verification; nothing was handed out. */
#define CORVEL_ERR_VERIFY (-3)
/* The upload's record holds no data; nothing was sent. */
#define CORVEL_ERR_NO_DATA (-6)
/* The server stamp had expired; renewed inside and never returned. */
#define CORVEL_SERVER_STAMP_EXPIRED 1002
/* The server found that the upload's md5 does not match its body; nothing
 * was stored. */
#define CORVEL_SERVER_BAD_DIGEST 2
/* The server found that the request's sign does not match its stamp and
 * the token. */
#define CORVEL_SERVER_BAD_SIGNATURE 3
/* The server refused a parameter as missing, repeated or unreadable, or
 * the method as unknown. From a switch call, most often the identity blob
 * did not open: the DLL and the server have different identity keys. */
#define CORVEL_SERVER_BAD_REQUEST 4
/* The server accepted the upload without storing a new version; *info
 * holds the version it has. */
#define CORVEL_SERVER_ACCEPTED 100

/* Results of the release exports: FreeNetSessionData, FreeNetSvReturnInfo
 * and the three FreeNetAppStatus names. */
/* The records were released. */
#define CORVEL_RELEASED 0
/* Nothing was released: a null pointer or a count of 0 or less. */
#define CORVEL_NOTHING_RELEASED 1

/* Results of GetUserKey. */
/* The protected key's text and its terminator were written. */
#define CORVEL_KEY_WRITTEN 0
/* No buffer, or the key's text and its terminator would not fit it;
 * nothing was written. */
#define CORVEL_KEY_DOES_NOT_FIT 1
/* The key was not obtained (a null token, no HTTP 200, or an answer that
 * failed a check) or could not be protected. */
#define CORVEL_KEY_FAILED (-1)

/* Results of CreateConnection. */
/* A lookup of the message server started; the connection follows in the
 * background. */
#define CORVEL_LOOKUP_STARTED 0
/* Nothing was done: the token is null or the one held already. */
#define CORVEL_TOKEN_UNCHANGED 1

/* Results of DisConnection and RegMsgRange. */
/* Done; these calls always return it. */
#define CORVEL_PUSH_DONE 0

/* Which exports returned a result: the same value means different things
 * from different exports (0 is CORVEL_RELEASED from a release export and
 * CORVEL_KEY_WRITTEN from GetUserKey). */
typedef enum CorvelResultKind {
  /* Results of the data exports: IncrementDataUploadW, IncrementDataGetW
   * and the switch and string exports. */
  CORVEL_KIND_DATA = 1,
  /* Results of the release exports: FreeNetSessionData,
   * FreeNetSvReturnInfo and the three FreeNetAppStatus names. */
  CORVEL_KIND_RELEASE = 2,
  /* Results of GetUserKey. */
  CORVEL_KIND_USER_KEY = 3,
  /* Results of CreateConnection. */
  CORVEL_KIND_CONNECT = 4,
  /* Results of DisConnection and RegMsgRange. */
  CORVEL_KIND_PUSH = 5
} CorvelResultKind;

/* Both functions below are inline: they add no export to the DLL. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define CORVEL_INLINE inline
#elif defined(_MSC_VER)
#define CORVEL_INLINE __inline
#else
#define CORVEL_INLINE
#endif

/* What `result` means from an export of `kind`, as one English sentence
 * (the comment above its constant): never null, static text. A value that
 * no constant of the kind names still gets a sentence, so any result of
 * any export can be shown or logged as it is. */
static CORVEL_INLINE const char* CorvelResultText(int32_t result, CorvelResultKind kind) {
  if (kind == CORVEL_KIND_DATA) {
    switch (result) {
      case CORVEL_OK: return "The server answered success and the answer was verified.";
      case CORVEL_ERR_TRANSFER:
        return "No HTTP 200 with a whole answer, the stamp request's included: the server was not "
               "reached, TLS, a proxy or the permission gate refused, or it answered another "
               "status. Also: an upload's or download's stamp retries were used up, or an upload "
               "got a null record, app id or token.";
      case CORVEL_ERR_ANSWER:
        return "The answer, the stamp answer's included, was not in the expected form. Also: a "
               "needed output pointer was null, a call other than an upload got a null app id or "
               "token, a switch or string call's stamp retries were used up, or memory ran out.";
      case CORVEL_ERR_VERIFY: return "The answer failed verification; nothing was handed out.";
      case CORVEL_ERR_NO_DATA: return "The upload's record holds no data; nothing was sent.";
      case CORVEL_SERVER_STAMP_EXPIRED:
        return "The server stamp had expired; renewed inside and never returned.";
      case CORVEL_SERVER_BAD_DIGEST:
        return "The server found that the upload's md5 does not match its body; nothing was "
               "stored.";
      case CORVEL_SERVER_BAD_SIGNATURE:
        return "The server found that the request's sign does not match its stamp and the token.";
      case CORVEL_SERVER_BAD_REQUEST:
        return "The server refused a parameter as missing, repeated or unreadable, or the method "
               "as unknown. From a switch call, most often the identity blob did not open: the DLL "
               "and the server have different identity keys.";
      case CORVEL_SERVER_ACCEPTED:
        return "The server accepted the upload without storing a new version; *info holds the "
               "version it has.";
    }
    return "A result code of the server (its API-RESULT header), passed on as it came and not "
           "verified.";
  }
  if (kind == CORVEL_KIND_RELEASE) {
    switch (result) {
      case CORVEL_RELEASED: return "The records were released.";
      case CORVEL_NOTHING_RELEASED:
        return "Nothing was released: a null pointer or a count of 0 or less.";
    }
    return "Not a result of the release exports.";
  }
  if (kind == CORVEL_KIND_USER_KEY) {
    switch (result) {
      case CORVEL_KEY_WRITTEN: return "The protected key's text and its terminator were written.";
      case CORVEL_KEY_DOES_NOT_FIT:
        return "No buffer, or the key's text and its terminator would not fit it; nothing was "
               "written.";
      case CORVEL_KEY_FAILED:
        return "The key was not obtained (a null token, no HTTP 200, or an answer that failed a "
               "check) or could not be protected.";
    }
    return "Not a result of GetUserKey.";
  }
  if (kind == CORVEL_KIND_CONNECT) {
    switch (result) {
      case CORVEL_LOOKUP_STARTED:
        return "A lookup of the message server started; the connection follows in the background.";
      case CORVEL_TOKEN_UNCHANGED:
        return "Nothing was done: the token is null or the one held already.";
    }
    return "Not a result of CreateConnection.";
  }
  if (kind == CORVEL_KIND_PUSH) {
    switch (result) {
      case CORVEL_PUSH_DONE: return "Done; these calls always return it.";
    }
    return "Not a result of DisConnection or RegMsgRange.";
  }
  return "Not a kind of result this header names.";
}

/* The name of the constant that `result` is from an export of `kind`
 * ("CORVEL_ERR_TRANSFER"), or null when none is: a code of the server
 * passed on, or a value the export does not return. */
static CORVEL_INLINE const char* CorvelResultName(int32_t result, CorvelResultKind kind) {
  if (kind == CORVEL_KIND_DATA) {
    switch (result) {
      case CORVEL_OK: return "CORVEL_OK";
      case CORVEL_ERR_TRANSFER: return "CORVEL_ERR_TRANSFER";
      case CORVEL_ERR_ANSWER: return "CORVEL_ERR_ANSWER";
      case CORVEL_ERR_VERIFY: return "CORVEL_ERR_VERIFY";
      case CORVEL_ERR_NO_DATA: return "CORVEL_ERR_NO_DATA";
      case CORVEL_SERVER_STAMP_EXPIRED: return "CORVEL_SERVER_STAMP_EXPIRED";
      case CORVEL_SERVER_BAD_DIGEST: return "CORVEL_SERVER_BAD_DIGEST";
      case CORVEL_SERVER_BAD_SIGNATURE: return "CORVEL_SERVER_BAD_SIGNATURE";
      case CORVEL_SERVER_BAD_REQUEST: return "CORVEL_SERVER_BAD_REQUEST";
      case CORVEL_SERVER_ACCEPTED: return "CORVEL_SERVER_ACCEPTED";
    }
    return NULL;
  }
  if (kind == CORVEL_KIND_RELEASE) {
    switch (result) {
      case CORVEL_RELEASED: return "CORVEL_RELEASED";
      case CORVEL_NOTHING_RELEASED: return "CORVEL_NOTHING_RELEASED";
    }
    return NULL;
  }
  if (kind == CORVEL_KIND_USER_KEY) {
    switch (result) {
      case CORVEL_KEY_WRITTEN: return "CORVEL_KEY_WRITTEN";
      case CORVEL_KEY_DOES_NOT_FIT: return "CORVEL_KEY_DOES_NOT_FIT";
      case CORVEL_KEY_FAILED: return "CORVEL_KEY_FAILED";
    }
    return NULL;
  }
  if (kind == CORVEL_KIND_CONNECT) {
    switch (result) {
      case CORVEL_LOOKUP_STARTED: return "CORVEL_LOOKUP_STARTED";
      case CORVEL_TOKEN_UNCHANGED: return "CORVEL_TOKEN_UNCHANGED";
    }
    return NULL;
  }
  if (kind == CORVEL_KIND_PUSH) {
    switch (result) {
      case CORVEL_PUSH_DONE: return "CORVEL_PUSH_DONE";
    }
    return NULL;
  }
  return NULL;
}
/* END result codes */

/* The message posted to registered windows; wParam is the pushed identifier. */
#define CORVEL_PUSH_MESSAGE 3000

/* NetSessionData holds a pointer, so its size is the architecture's: 4632
 * bytes for 32-bit hosts (Corvel.dll for x86), 4640 for 64-bit hosts
 * (Corvel.dll for x64). The library writes it into every record's size. */
#if UINTPTR_MAX == 0xFFFFFFFFu
#define CORVEL_SESSION_DATA_SIZE 4632u
#else
#define CORVEL_SESSION_DATA_SIZE 4640u
#endif
#define CORVEL_SV_RETURN_INFO_SIZE 4624u

/* One unit of an app's data (CORVEL_SESSION_DATA_SIZE bytes). */
typedef struct NetSessionData {
  uint32_t size;       /* CORVEL_SESSION_DATA_SIZE */
  uint8_t fullData;    /* 1: the whole data set; 0: an addition to it */
  uint8_t force;       /* with fullData: replace whatever the server holds */
  uint8_t supply;      /* sent as supply=1 or supply=0 */
  uint8_t padding;     /* zero */
  uint8_t* data;       /* the data bytes, on the library's heap */
  int32_t dataLength;  /* bytes at data */
  CorvelWChar version[CORVEL_TEXT_CHARS];
  CorvelWChar extData[CORVEL_LONG_TEXT_CHARS];
} NetSessionData;

/* The version the server reports after an upload or a download (4624 bytes
 * on both architectures). */
typedef struct NetSvReturnInfo {
  uint32_t size;       /* 4624 */
  CorvelWChar version[CORVEL_TEXT_CHARS];
  int32_t reserved;    /* 0 */
  CorvelWChar reservedText[CORVEL_LONG_TEXT_CHARS]; /* empty */
} NetSvReturnInfo;

/* Element of the array from IncrementGetAppStat (522 bytes). */
typedef struct NetAppStatus {
  uint8_t enabled;     /* 1 when the switch's status is non-zero */
  uint8_t padding;     /* zero */
  CorvelWChar name[CORVEL_TEXT_CHARS];
} NetAppStatus;

/* Element of the array from IncrementGetAppStat2 (524 bytes). */
typedef struct NetAppStatus2 {
  int32_t status;
  CorvelWChar name[CORVEL_TEXT_CHARS];
} NetAppStatus2;

/* Element of the array from IncrementGetAppString (1040 bytes). */
typedef struct NetAppString {
  CorvelWChar value[CORVEL_TEXT_CHARS];
  CorvelWChar name[CORVEL_TEXT_CHARS];
} NetAppString;

/* The layouts are binding: 32-bit hosts get the x86 offsets, 64-bit hosts
 * the x64 ones. Only NetSessionData differs, from its data pointer on. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define CORVEL_LAYOUT(cond, name) static_assert(cond, #name)
#else
#define CORVEL_LAYOUT(cond, name) typedef char corvel_layout_##name[(cond) ? 1 : -1]
#endif
#if UINTPTR_MAX == 0xFFFFFFFFu
CORVEL_LAYOUT(sizeof(NetSessionData) == 4632, session_data_size);
CORVEL_LAYOUT(offsetof(NetSessionData, data) == 8, session_data_data_at);
CORVEL_LAYOUT(offsetof(NetSessionData, dataLength) == 12, session_data_length_at);
CORVEL_LAYOUT(offsetof(NetSessionData, version) == 16, session_data_version_at);
CORVEL_LAYOUT(offsetof(NetSessionData, extData) == 536, session_data_ext_at);
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
CORVEL_LAYOUT(sizeof(NetSessionData) == 4640, session_data_size);
CORVEL_LAYOUT(offsetof(NetSessionData, data) == 8, session_data_data_at);
CORVEL_LAYOUT(offsetof(NetSessionData, dataLength) == 16, session_data_length_at);
CORVEL_LAYOUT(offsetof(NetSessionData, version) == 20, session_data_version_at);
CORVEL_LAYOUT(offsetof(NetSessionData, extData) == 540, session_data_ext_at);
#else
#error "Corvel.dll exists for 32-bit (x86) and 64-bit (x64) hosts only"
#endif
CORVEL_LAYOUT(sizeof(NetSessionData) == CORVEL_SESSION_DATA_SIZE, session_data_size_constant);
CORVEL_LAYOUT(sizeof(CorvelWChar) == 2, wchar_width);
CORVEL_LAYOUT(offsetof(NetSessionData, size) == 0, session_data_size_at);
CORVEL_LAYOUT(offsetof(NetSessionData, fullData) == 4, session_data_full_at);
CORVEL_LAYOUT(offsetof(NetSessionData, force) == 5, session_data_force_at);
CORVEL_LAYOUT(offsetof(NetSessionData, supply) == 6, session_data_supply_at);
CORVEL_LAYOUT(offsetof(NetSessionData, padding) == 7, session_data_padding_at);
CORVEL_LAYOUT(sizeof(NetSvReturnInfo) == 4624, sv_return_info_size);
CORVEL_LAYOUT(offsetof(NetSvReturnInfo, version) == 4, sv_return_info_version_at);
CORVEL_LAYOUT(offsetof(NetSvReturnInfo, reserved) == 524, sv_return_info_reserved_at);
CORVEL_LAYOUT(offsetof(NetSvReturnInfo, reservedText) == 528, sv_return_info_text_at);
CORVEL_LAYOUT(sizeof(NetAppStatus) == 522, app_status_size);
CORVEL_LAYOUT(offsetof(NetAppStatus, enabled) == 0, app_status_enabled_at);
CORVEL_LAYOUT(offsetof(NetAppStatus, name) == 2, app_status_name_at);
CORVEL_LAYOUT(sizeof(NetAppStatus2) == 524, app_status2_size);
CORVEL_LAYOUT(offsetof(NetAppStatus2, status) == 0, app_status2_status_at);
CORVEL_LAYOUT(offsetof(NetAppStatus2, name) == 4, app_status2_name_at);
CORVEL_LAYOUT(sizeof(NetAppString) == 1040, app_string_size);
CORVEL_LAYOUT(offsetof(NetAppString, value) == 0, app_string_value_at);
CORVEL_LAYOUT(offsetof(NetAppString, name) == 520, app_string_name_at);
#undef CORVEL_LAYOUT

#ifdef __cplusplus
extern "C" {
#endif

/* A new record: size CORVEL_SESSION_DATA_SIZE, fullData 1, dataLength as asked and data a
 * buffer of that many bytes (contents undefined; a length of 0 still gets
 * one), everything else zero. Null for a negative length or when memory
 * runs out. Release it with FreeNetSessionData(record, 1). */
CORVEL_API NetSessionData* CORVEL_CALL AllocNetSessionData(int32_t dataLength);

/* Releases count records and their data buffers. CORVEL_NOTHING_RELEASED for
 * a null pointer or a count of 0 or less. */
CORVEL_API int32_t CORVEL_CALL FreeNetSessionData(NetSessionData* records, int32_t count);

/* CORVEL_NOTHING_RELEASED for a null pointer. */
CORVEL_API int32_t CORVEL_CALL FreeNetSvReturnInfo(NetSvReturnInfo* info);

/* One operation under three names: each releases an array from
 * IncrementGetAppStat, IncrementGetAppStat2 or IncrementGetAppString.
 * A null pointer is allowed; the result is always CORVEL_RELEASED. */
CORVEL_API int32_t CORVEL_CALL FreeNetAppStatus(void* array);
CORVEL_API int32_t CORVEL_CALL FreeNetAppStatus2(void* array);
CORVEL_API int32_t CORVEL_CALL FreeNetAppStatus3(void* array);

/* Uploads one unit. The record stays the caller's; *info (when info is not
 * null) receives the server's version, released with FreeNetSvReturnInfo. */
CORVEL_API int32_t CORVEL_CALL IncrementDataUploadW(const CorvelWChar* appId,
                                                    const CorvelWChar* userToken, int32_t useHttps,
                                                    const NetSessionData* data,
                                                    NetSvReturnInfo** info);

/* Downloads the units between currentVersion and targetVersion (null means
 * empty) into *records (*count of them), released with FreeNetSessionData. */
CORVEL_API int32_t CORVEL_CALL IncrementDataGetW(const CorvelWChar* appId,
                                                 const CorvelWChar* userToken, int32_t useHttps,
                                                 const CorvelWChar* currentVersion,
                                                 const CorvelWChar* targetVersion,
                                                 NetSessionData** records, int32_t* count,
                                                 NetSvReturnInfo** info);

CORVEL_API int32_t CORVEL_CALL IncrementEnableApp(const CorvelWChar* appId,
                                                  const CorvelWChar* userToken, CorvelBool enable,
                                                  CorvelBool useHttps);
CORVEL_API int32_t CORVEL_CALL IncrementEnableApp2(const CorvelWChar* appId,
                                                   const CorvelWChar* userToken, int32_t status,
                                                   CorvelBool useHttps);
CORVEL_API int32_t CORVEL_CALL IncrementGetAppStat(const CorvelWChar* appId,
                                                   const CorvelWChar* userToken,
                                                   NetAppStatus** statuses, int32_t* count,
                                                   CorvelBool useHttps);
CORVEL_API int32_t CORVEL_CALL IncrementGetAppStat2(const CorvelWChar* appId,
                                                    const CorvelWChar* userToken,
                                                    NetAppStatus2** statuses, int32_t* count,
                                                    CorvelBool useHttps);

/* value and digest go into the query exactly as passed (sent as status= and
 * md5=): escape them for a query string first. */
CORVEL_API int32_t CORVEL_CALL IncrementSetAppString(const CorvelWChar* appId,
                                                     const CorvelWChar* userToken,
                                                     const CorvelWChar* value,
                                                     const CorvelWChar* digest,
                                                     CorvelBool useHttps);
CORVEL_API int32_t CORVEL_CALL IncrementGetAppString(const CorvelWChar* appId,
                                                     const CorvelWChar* userToken,
                                                     NetAppString** strings, int32_t* count,
                                                     CorvelBool useHttps);

/* Writes the user's key, protected for the current Windows user and written
 * as Base64, with its terminator into buffer (bufferSize bytes). */
CORVEL_API int32_t CORVEL_CALL GetUserKey(const CorvelWChar* userToken, char* buffer,
                                          int32_t bufferSize);

/* The push channel. Call these on one thread that dispatches window
 * messages; pushed identifiers arrive as CORVEL_PUSH_MESSAGE posted to every
 * window whose range holds them. */
CORVEL_API int32_t CORVEL_CALL CreateConnection(const CorvelWChar* userToken);
CORVEL_API int32_t CORVEL_CALL DisConnection(void);
CORVEL_API int32_t CORVEL_CALL RegMsgRange(CorvelWindow window, uint32_t firstId, uint32_t lastId);

#ifdef __cplusplus
}
#endif

#endif /* CORVEL_CORVEL_H_ */
