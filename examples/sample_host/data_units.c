/* Steps 2 and 3: an app's data as versioned units. A host uploads a whole
 * data set or an addition to it and learns the server's new version; later
 * it downloads what came after the version it holds. */
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "sample_host.h"
#include "transcript.h"

const SampleUnit kSampleUnits[SAMPLE_UNITS] = {
    {1, "shopping list: bread"},
    {0, ", milk"},
    {0, ", coffee"},
};

static const char* unit_kind(int full) { return full ? "whole data set" : "addition"; }

static void print_version_argument(const wchar_t* version) {
  if (version == NULL) {
    printf("NULL");
  } else {
    printf("L\"%ls\"", version);
  }
}

/* Uploads one unit in a record from the library, which goes back to it;
 * held is the version the host has, stored is set to the server's. */
static int upload_unit(const CorvelApi* corvel, const SampleUnit* unit, const wchar_t* held,
                       wchar_t* stored) {
  const int32_t length = (int32_t)strlen(unit->text);
  NetSessionData* record;
  NetSvReturnInfo* info = NULL;
  int32_t result;
  int ok;

  printf("  AllocNetSessionData(%ld)\n", (long)length);
  record = corvel->AllocNetSessionData(length);
  if (!expect(record != NULL, "the library hands out a record")) return 0;
  printf("    -> record: size %lu, fullData %u, dataLength %ld, data buffer from the library\n",
         (unsigned long)record->size, record->fullData, (long)record->dataLength);
  memcpy(record->data, unit->text, (size_t)length);
  record->fullData = (uint8_t)unit->full;
  /* The version the host holds goes with the unit: none before the first. */
  wcsncpy(record->version, held, CORVEL_TEXT_CHARS - 1);
  printf("    record->fullData = %d (%s), record->version = L\"%ls\", record->data = ", unit->full,
         unit_kind(unit->full), record->version);
  print_quoted(record->data, (size_t)length);
  printf("\n");

  printf("  IncrementDataUploadW(L\"%ls\", L\"%ls\", %d /* HTTPS */, record, &info)\n", SAMPLE_APP,
         SAMPLE_TOKEN, SAMPLE_HTTPS);
  result = corvel->IncrementDataUploadW(SAMPLE_APP, SAMPLE_TOKEN, SAMPLE_HTTPS, record, &info);
  show_result(CORVEL_KIND_DATA, result);
  ok = expect(result == CORVEL_OK && info != NULL, "the upload succeeds with the server's version");
  if (info != NULL) {
    printf("    info->version = L\"%ls\"\n", info->version);
    wcsncpy(stored, info->version, CORVEL_TEXT_CHARS - 1);
    stored[CORVEL_TEXT_CHARS - 1] = L'\0';
    printf("  FreeNetSvReturnInfo(info)\n");
    show_release(corvel->FreeNetSvReturnInfo(info));
  }
  printf("  FreeNetSessionData(record, 1)\n");
  show_release(corvel->FreeNetSessionData(record, 1));
  return ok;
}

void step_upload(Sample* sample) {
  const CorvelApi* corvel = &sample->corvel;
  NetSessionData* empty;
  char shown[160];
  int i;

  for (i = 0; i < SAMPLE_UNITS; ++i) {
    wchar_t expected[16];
    const wchar_t* held = i == 0 ? L"" : sample->versions[i - 1];
    if (!upload_unit(corvel, &kSampleUnits[i], held, sample->versions[i])) break;
    /* The development server counts each user's and app's versions from 1. */
    swprintf(expected, sizeof expected / sizeof *expected, L"%d", i + 1);
    if (!expect(wcscmp(sample->versions[i], expected) == 0, "the server's version is %ls",
                expected)) {
      break;
    }
    sample->uploaded = i + 1;
  }

  /* A record without data never leaves the host. */
  printf("  AllocNetSessionData(0), then IncrementDataUploadW(L\"%ls\", L\"%ls\", %d /* HTTPS */, record, NULL)\n",
         SAMPLE_APP, SAMPLE_TOKEN, SAMPLE_HTTPS);
  empty = corvel->AllocNetSessionData(0);
  if (expect(empty != NULL, "the library hands out a record without data")) {
    const int32_t result = corvel->IncrementDataUploadW(SAMPLE_APP, SAMPLE_TOKEN, SAMPLE_HTTPS, empty, NULL);
    show_result(CORVEL_KIND_DATA, result);
    expect(result == CORVEL_ERR_NO_DATA, "an empty record is refused");
    printf("  FreeNetSessionData(record, 1)\n");
    show_release(corvel->FreeNetSessionData(empty, 1));
  }

  if (sample->uploaded == SAMPLE_UNITS) {
    snprintf(shown, sizeof shown, "the server went to versions %ls, %ls and %ls",
             sample->versions[0], sample->versions[1], sample->versions[2]);
  } else {
    shown[0] = '\0';
  }
  step_end(shown);
}

/* One download: current and target as the host passes them (NULL leaves
 * that end open); the units expected are kSampleUnits[first..first+count). */
static void download(const Sample* sample, const wchar_t* current, const wchar_t* target,
                     int first, int expected_count, const char* why) {
  const CorvelApi* corvel = &sample->corvel;
  NetSessionData* records = NULL;
  NetSvReturnInfo* info = NULL;
  int32_t count = 0, result, i;
  char applied[256] = "";

  printf("  -- %s\n", why);
  printf("  IncrementDataGetW(L\"%ls\", L\"%ls\", %d /* HTTPS */, ", SAMPLE_APP, SAMPLE_TOKEN,
         SAMPLE_HTTPS);
  print_version_argument(current);
  printf(", ");
  print_version_argument(target);
  printf(", &records, &count, &info)\n");
  result = corvel->IncrementDataGetW(SAMPLE_APP, SAMPLE_TOKEN, SAMPLE_HTTPS, current, target,
                                     &records, &count, &info);
  show_result(CORVEL_KIND_DATA, result);
  expect(result == CORVEL_OK, "the download succeeds");
  printf("    count = %ld\n", (long)count);
  expect(count == expected_count, "%d units", expected_count);
  for (i = 0; i < count && records != NULL; ++i) {
    const NetSessionData* unit = &records[i];
    printf("    records[%ld]: version L\"%ls\", %s, %ld bytes: ", (long)i, unit->version,
           unit_kind(unit->fullData), (long)unit->dataLength);
    print_quoted(unit->data, (size_t)unit->dataLength);
    printf("\n");
    if (i < expected_count) {
      const SampleUnit* sent = &kSampleUnits[first + i];
      expect(wcscmp(unit->version, sample->versions[first + i]) == 0 &&
                 unit->fullData == sent->full && unit->dataLength == (int32_t)strlen(sent->text) &&
                 memcmp(unit->data, sent->text, strlen(sent->text)) == 0,
             "records[%ld] is version %ls as uploaded", (long)i, sample->versions[first + i]);
    }
    /* Applied as a host applies units: a whole set replaces, an addition
     * appends. */
    if (unit->fullData) applied[0] = '\0';
    if (strlen(applied) + (size_t)unit->dataLength < sizeof applied) {
      strncat(applied, (const char*)unit->data, (size_t)unit->dataLength);
    }
  }
  if (info != NULL) {
    printf("    info->version = L\"%ls\"%s\n", info->version,
           info->version[0] == L'\0' ? " (no unit came, so no version reached)" : "");
  }
  if (first == 0 && count > 0) {
    char whole[256] = "";
    for (i = 0; i < SAMPLE_UNITS; ++i) strcat(whole, kSampleUnits[i].text);
    printf("    applied in order, the note reads ");
    print_quoted(applied, strlen(applied));
    printf("\n");
    expect(strcmp(applied, whole) == 0, "the applied units give back what was uploaded");
  }
  if (records != NULL) {
    printf("  FreeNetSessionData(records, %ld)\n", (long)count);
    show_release(corvel->FreeNetSessionData(records, count));
  }
  if (info != NULL) {
    printf("  FreeNetSvReturnInfo(info)\n");
    show_release(corvel->FreeNetSvReturnInfo(info));
  }
}

void step_download(Sample* sample) {
  const wchar_t* first = sample->versions[0];
  const wchar_t* last = sample->versions[SAMPLE_UNITS - 1];
  if (!expect(sample->uploaded == SAMPLE_UNITS, "step 2 uploaded all %d units", SAMPLE_UNITS)) {
    step_end("");
    return;
  }
  download(sample, first, last, 1, SAMPLE_UNITS - 1,
           "a host holding the first version asks for what came up to the last");
  download(sample, NULL, NULL, 0, SAMPLE_UNITS, "a host holding nothing asks for everything");
  download(sample, last, NULL, SAMPLE_UNITS, 0, "a host holding the last version asks for anything newer");
  step_end("each download gave exactly the units after the version held");
}
