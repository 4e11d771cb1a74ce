/* Corvel sample host: loads Corvel.dll as a host application does and walks
 * through everything it offers against the development server, printing
 * each call with its arguments, its result by name and meaning, and the
 * data. The server's admin endpoint shows what reached it.
 *
 * Usage: sample_host.exe [ADMIN_URL]
 * ADMIN_URL defaults to the development server of this build's settings.
 * Exit code 0 only when every step gave the expected result, 1 otherwise,
 * 2 for a bad command line. */
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "sample_host.h"
#include "transcript.h"

#ifndef CORVEL_SAMPLE_ADMIN_URL
#error "CORVEL_SAMPLE_ADMIN_URL must be defined by the build"
#endif
#define WIDEN2(text) L##text
#define WIDEN(text) WIDEN2(text)

typedef struct Step {
  const char* title;
  void (*run)(Sample* sample);
} Step;

static const Step kSteps[] = {
    {"Nothing reaches the server before the first call", step_first_call},
    {"Upload a whole data set, then two additions", step_upload},
    {"Download between versions, everything, nothing new", step_download},
    {"Switches and strings of the user's apps", step_app_settings},
    {"The user key, protected for this Windows user", step_user_key},
    {"Push channel: three messages to a window of this host", step_push_channel},
};

static int usage(void) {
  fprintf(stderr,
          "usage: sample_host.exe [ADMIN_URL]\n"
          "  ADMIN_URL: the development server's admin endpoint, an http:// URL\n"
          "  (default %ls)\n",
          WIDEN(CORVEL_SAMPLE_ADMIN_URL));
  return 2;
}

int wmain(int argc, wchar_t** argv) {
  const wchar_t* url = WIDEN(CORVEL_SAMPLE_ADMIN_URL);
  static Sample sample;
  int i;

  /* Unbuffered, so the transcript is whole up to any point where a run
   * stops. */
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc > 2 || (argc == 2 && (argv[1][0] == L'-' || argv[1][0] == L'/'))) return usage();
  if (argc == 2) url = argv[1];
  if (!admin_init(url)) {
    fprintf(stderr, "sample_host: %ls is not an http:// URL without a query\n", url);
    return usage();
  }

  printf("Corvel sample host\n");
  printf("  development server's admin endpoint: %ls\n", admin_url());
  printf("  user token L\"%ls\"; apps L\"%ls\", L\"%ls\", L\"%ls\"\n", SAMPLE_TOKEN, SAMPLE_APP,
         SAMPLE_APP_BETA, SAMPLE_APP_SYNC);

  for (i = 0; i < (int)(sizeof kSteps / sizeof *kSteps); ++i) {
    if (i == 0 || sample.ready) {
      step_begin(i + 1, kSteps[i].title);
      kSteps[i].run(&sample);
    } else {
      step_not_run(i + 1, kSteps[i].title, "needs the server and the library of step 1");
    }
  }
  /* The push channel was closed in step 6, so the library may go. */
  corvel_api_unload(&sample.corvel);
  return print_summary();
}
