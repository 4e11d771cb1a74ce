/* Corvel.dll loaded by name, as a host that treats it as a plug-in does:
 * LoadLibraryW, then GetProcAddress for each export by its plain name. A
 * host may instead link libcorvel.dll.a or corvel.lib and call the exports
 * directly; the calls are the same. */
#ifndef CORVEL_SAMPLE_CORVEL_API_H_
#define CORVEL_SAMPLE_CORVEL_API_H_

#include <windows.h>

#include "corvel/corvel.h"

typedef struct CorvelApi {
  HMODULE module;
  NetSessionData*(CORVEL_CALL* AllocNetSessionData)(int32_t dataLength);
  int32_t(CORVEL_CALL* FreeNetSessionData)(NetSessionData* records, int32_t count);
  int32_t(CORVEL_CALL* FreeNetSvReturnInfo)(NetSvReturnInfo* info);
  int32_t(CORVEL_CALL* FreeNetAppStatus)(void* array);
  int32_t(CORVEL_CALL* FreeNetAppStatus2)(void* array);
  int32_t(CORVEL_CALL* FreeNetAppStatus3)(void* array);
  int32_t(CORVEL_CALL* IncrementDataUploadW)(const wchar_t* appId, const wchar_t* userToken,
                                             int32_t useHttps, const NetSessionData* data,
                                             NetSvReturnInfo** info);
  int32_t(CORVEL_CALL* IncrementDataGetW)(const wchar_t* appId, const wchar_t* userToken,
                                          int32_t useHttps, const wchar_t* currentVersion,
                                          const wchar_t* targetVersion, NetSessionData** records,
                                          int32_t* count, NetSvReturnInfo** info);
  int32_t(CORVEL_CALL* IncrementEnableApp)(const wchar_t* appId, const wchar_t* userToken,
                                           CorvelBool enable, CorvelBool useHttps);
  int32_t(CORVEL_CALL* IncrementEnableApp2)(const wchar_t* appId, const wchar_t* userToken,
                                            int32_t status, CorvelBool useHttps);
  int32_t(CORVEL_CALL* IncrementGetAppStat)(const wchar_t* appId, const wchar_t* userToken,
                                            NetAppStatus** statuses, int32_t* count,
                                            CorvelBool useHttps);
  int32_t(CORVEL_CALL* IncrementGetAppStat2)(const wchar_t* appId, const wchar_t* userToken,
                                             NetAppStatus2** statuses, int32_t* count,
                                             CorvelBool useHttps);
  int32_t(CORVEL_CALL* IncrementSetAppString)(const wchar_t* appId, const wchar_t* userToken,
                                              const wchar_t* value, const wchar_t* digest,
                                              CorvelBool useHttps);
  int32_t(CORVEL_CALL* IncrementGetAppString)(const wchar_t* appId, const wchar_t* userToken,
                                              NetAppString** strings, int32_t* count,
                                              CorvelBool useHttps);
  int32_t(CORVEL_CALL* GetUserKey)(const wchar_t* userToken, char* buffer, int32_t bufferSize);
  int32_t(CORVEL_CALL* CreateConnection)(const wchar_t* userToken);
  int32_t(CORVEL_CALL* DisConnection)(void);
  int32_t(CORVEL_CALL* RegMsgRange)(HWND window, uint32_t firstId, uint32_t lastId);
} CorvelApi;

#define CORVEL_EXPORT_COUNT 18

/* Loads the library from path and finds every export. Returns how many of
 * the 18 were found; the module stays loaded (api->module) unless it did
 * not load at all, and the names of missing exports are printed. */
int corvel_api_load(CorvelApi* api, const wchar_t* path);

/* FreeLibrary; call DisConnection first when the push channel was used. */
void corvel_api_unload(CorvelApi* api);

#endif /* CORVEL_SAMPLE_CORVEL_API_H_ */
