/* Step 1: loading the library costs the host nothing on the network. Its
 * DllMain starts no thread and opens no connection; the first request
 * leaves with the first call of an export. */
#include <stdio.h>

#include "sample_host.h"
#include "transcript.h"

/* Time for anything the load might have set off to reach the server. */
#define SETTLE_MS 250

/* The machine field of the loaded DLL's file header: a host loads only the
 * DLL of its own architecture, and this is how to tell the two apart. */
static const char* module_machine(HMODULE module) {
  const BYTE* base = (const BYTE*)module;
  const IMAGE_NT_HEADERS* nt =
      (const IMAGE_NT_HEADERS*)(base + ((const IMAGE_DOS_HEADER*)base)->e_lfanew);
  switch (nt->FileHeader.Machine) {
    case IMAGE_FILE_MACHINE_I386: return "x86 (machine 0x14c)";
    case IMAGE_FILE_MACHINE_AMD64: return "x64 (machine 0x8664)";
  }
  return "unknown-machine";
}

void step_first_call(Sample* sample) {
  AdminAnswer answer;
  JsonValue sessions;
  long logged = -1, lookups = -1, connected = -1;
  int found, listed = -1;
  char handle[24];

  if (!server_post("reset", "{}", &answer)) {
    printf("  The development server must run before the sample host; scripts/demo starts it.\n");
    admin_answer_free(&answer);
    step_end("");
    return;
  }
  admin_answer_free(&answer);
  printf("    -> the server forgot every unit, switch, string, key, push session and its log\n");

  printf("  LoadLibraryW(L\"Corvel.dll\"), then GetProcAddress for each export by name\n");
  found = corvel_api_load(&sample->corvel, L"Corvel.dll");
  if (!expect(sample->corvel.module != NULL, "Corvel.dll loads (error %lu)",
              (unsigned long)GetLastError())) {
    step_end("");
    return;
  }
  printf("    -> module at %s, the %s DLL, %d of %d exports found\n",
         handle_text(sample->corvel.module, handle, sizeof handle),
         module_machine(sample->corvel.module), found, CORVEL_EXPORT_COUNT);
  if (!expect(found == CORVEL_EXPORT_COUNT, "every export is found")) {
    step_end("");
    return;
  }
  sample->ready = 1;

  Sleep(SETTLE_MS);
  printf("  (%d ms later)\n", SETTLE_MS);
  if (server_get("state", &answer)) {
    json_member_integer(&answer.json, "log_entries", &logged);
    json_member_integer(&answer.json, "lookups", &lookups);
    json_member_integer(&answer.json, "push_sessions", &connected);
    printf("    -> %ld requests in the log, %ld message-server lookups, %ld push sessions connected\n",
           logged, lookups, connected);
    expect(logged == 0 && lookups == 0 && connected == 0,
           "no request, lookup or connection before the first call");
  }
  admin_answer_free(&answer);

  if (server_get("push/sessions", &answer)) {
    if (json_member(&answer.json, "sessions", &sessions)) listed = json_count(&sessions);
    printf("    -> %d sessions on the message server\n", listed);
    expect(listed == 0, "the message server has seen no connection");
  }
  admin_answer_free(&answer);

  step_end("loading Corvel.dll sent nothing and opened no push session");
}
