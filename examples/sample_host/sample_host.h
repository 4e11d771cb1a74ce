/* What the steps of the sample host share: the user, the apps and the
 * library, and what one step leaves for the next. */
#ifndef CORVEL_SAMPLE_SAMPLE_HOST_H_
#define CORVEL_SAMPLE_SAMPLE_HOST_H_

#include <windows.h>

#include "admin_client.h"
#include "corvel_api.h"

/* One signed-in user and one family of apps. */
#define SAMPLE_TOKEN L"demo-user"
#define SAMPLE_TOKEN_IN_QUERY "demo-user" /* the same user in admin queries */
#define SAMPLE_APP L"demo.notes"
#define SAMPLE_APP_BETA L"demo.notes.beta"
#define SAMPLE_APP_SYNC L"demo.notes.sync"
/* Every call of the sample goes over HTTPS, as a host's should. */
#define SAMPLE_HTTPS 1

#define SAMPLE_UNITS 3

typedef struct Sample {
  CorvelApi corvel;
  /* Step 1 reached the server and loaded the library: the others can run. */
  int ready;
  /* The server's version after each upload of step 2, for step 3. */
  int uploaded;
  wchar_t versions[SAMPLE_UNITS][CORVEL_TEXT_CHARS];
} Sample;

/* The steps, in order, each after step_begin: each prints its calls,
 * results and data, records whether they were as expected and closes with
 * step_end. Step 1 resets the server and loads the library. */
void step_first_call(Sample* sample);
void step_upload(Sample* sample);
void step_download(Sample* sample);
void step_app_settings(Sample* sample);
void step_user_key(Sample* sample);
void step_push_channel(Sample* sample);

/* The admin endpoint with a transcript line ("  server: GET state"); a
 * request that gets no 200 with a JSON body counts against the current
 * step. Release the answer with admin_answer_free. */
int server_get(const char* route, AdminAnswer* answer);
int server_post(const char* route, const char* json_body, AdminAnswer* answer);

/* The data units of steps 2 and 3: a whole set, then two additions. */
typedef struct SampleUnit {
  int full;
  const char* text;
} SampleUnit;
extern const SampleUnit kSampleUnits[SAMPLE_UNITS];

#endif /* CORVEL_SAMPLE_SAMPLE_HOST_H_ */
