/* Step 6: the push channel. CreateConnection asks the message-server
 * locator for the user's server and connects to it in the background; every
 * identifier the server pushes is posted as CORVEL_PUSH_MESSAGE (wParam =
 * the identifier) to each window registered for a range holding it. The
 * push exports belong to one thread, and that thread must dispatch its
 * messages: the library's own window lives on it. */
#include <windows.h>

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "sample_host.h"
#include "transcript.h"

#define FIRST_ID 7000u
#define LAST_ID 7099u
/* Sent in this order; the one outside the range must not arrive. */
#define OUTSIDE_ID 8000u
static const uint32_t kSentIds[] = {7001, 7002, OUTSIDE_ID, 7003};
static const uint32_t kExpectedIds[] = {7001, 7002, 7003};
#define EXPECTED_COUNT 3

/* Bounds for what must happen; nothing here waits longer. */
#define LIMIT_MS 10000
#define POLL_MS 100

/* -- the host's window ------------------------------------------------------ */

typedef struct Delivery {
  HWND window;
  WPARAM id;
  LPARAM lparam;
} Delivery;

#define MAX_DELIVERIES 16
static Delivery g_deliveries[MAX_DELIVERIES];
static int g_delivered = 0; /* counts past MAX_DELIVERIES too */

static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == CORVEL_PUSH_MESSAGE) {
    if (g_delivered < MAX_DELIVERIES) {
      g_deliveries[g_delivered].window = window;
      g_deliveries[g_delivered].id = wparam;
      g_deliveries[g_delivered].lparam = lparam;
    }
    ++g_delivered;
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

/* A message-only window: it needs no display, and posts reach it as they
 * reach any other window. */
static HWND create_window(void) {
  WNDCLASSEXW window_class;
  memset(&window_class, 0, sizeof window_class);
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = GetModuleHandleW(NULL);
  window_class.lpszClassName = L"CorvelSampleHostWindow";
  if (!RegisterClassExW(&window_class)) return NULL;
  return CreateWindowExW(0, window_class.lpszClassName, L"Corvel sample host", 0, 0, 0, 0, 0,
                         HWND_MESSAGE, NULL, window_class.hInstance, NULL);
}

/* Dispatches this thread's messages for ms milliseconds, or until count
 * push messages have arrived (count 0: for the whole time). */
static void pump(DWORD ms, int count) {
  const ULONGLONG deadline = GetTickCount64() + ms;
  for (;;) {
    MSG message;
    ULONGLONG now;
    while (PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    now = GetTickCount64();
    if ((count > 0 && g_delivered >= count) || now >= deadline) return;
    MsgWaitForMultipleObjects(0, NULL, FALSE, (DWORD)(deadline - now), QS_ALLINPUT);
  }
}

/* -- the message server's view ---------------------------------------------- */

typedef struct Session {
  long id;
  char sid[64];
  char handshake[160];
  char closed_by[16];
  int connected;
  int handshake_complete;
  int sid_issued;
} Session;

/* The session with this id (0: the latest) from GET push/sessions, without
 * a transcript line, since it is polled. */
static int find_session(long id, Session* session) {
  AdminAnswer answer;
  JsonValue sessions, entry;
  int found = 0, i, count;
  memset(session, 0, sizeof *session);
  if (admin_get("push/sessions", &answer) && json_member(&answer.json, "sessions", &sessions)) {
    count = json_count(&sessions);
    for (i = count - 1; i >= 0 && !found; --i) {
      if (!json_element(&sessions, i, &entry) ||
          !json_member_integer(&entry, "id", &session->id) || (id != 0 && session->id != id)) {
        continue;
      }
      /* sid and closed_by are null until there is one. */
      json_member_string(&entry, "sid", session->sid, sizeof session->sid);
      json_member_string(&entry, "handshake", session->handshake, sizeof session->handshake);
      json_member_string(&entry, "closed_by", session->closed_by, sizeof session->closed_by);
      found = json_member_boolean(&entry, "connected", &session->connected) &&
              json_member_boolean(&entry, "handshake_complete", &session->handshake_complete) &&
              json_member_boolean(&entry, "sid_issued", &session->sid_issued);
    }
  }
  admin_answer_free(&answer);
  return found;
}

/* Polls until the session is connected with its handshake read (open) or
 * closed (!open), dispatching messages in between. */
static int await_session(long id, int open, Session* session) {
  const ULONGLONG deadline = GetTickCount64() + LIMIT_MS;
  for (;;) {
    if (find_session(id, session) &&
        (open ? session->connected && session->handshake_complete : !session->connected)) {
      return 1;
    }
    if (GetTickCount64() >= deadline) return 0;
    pump(POLL_MS, 0);
  }
}

static int is_plain_sid(const char* sid) {
  size_t i;
  for (i = 0; sid[i] != '\0'; ++i) {
    if (!isalnum((unsigned char)sid[i])) return 0;
  }
  return i > 0;
}

/* Asks the server to write the frames to the session. */
static int send_frames(const Session* session) {
  char body[512];
  size_t used, i;
  long written = -1;
  AdminAnswer answer;
  int ok;
  /* The sid goes into JSON text: letters and digits only, as the server
   * makes them. */
  if (!expect(is_plain_sid(session->sid), "the session's sid is letters and digits")) return 0;
  used = (size_t)snprintf(body, sizeof body, "{\"sid\":\"%s\",\"frames\":[", session->sid);
  for (i = 0; i < sizeof kSentIds / sizeof *kSentIds; ++i) {
    used += (size_t)snprintf(body + used, sizeof body - used, "%s{\"id\":%lu}", i ? "," : "",
                             (unsigned long)kSentIds[i]);
  }
  snprintf(body + used, sizeof body - used, "]}");
  printf("  server: POST push/send %s\n", body);
  ok = admin_post("push/send", body, &answer);
  if (ok && json_member_integer(&answer.json, "written", &written)) {
    printf("    -> %ld bytes written: %d frames of 6 bytes, %u outside the range\n", written,
           (int)(sizeof kSentIds / sizeof *kSentIds), OUTSIDE_ID);
  } else {
    char why[256];
    expect(0, "the server writes the frames: %s", admin_describe(&answer, why, sizeof why));
    ok = 0;
  }
  admin_answer_free(&answer);
  return ok;
}

static void print_session(const Session* session) {
  printf("    -> session %ld, %s, sid %s (%s), handshake ", session->id,
         session->connected ? "connected" : "closed", session->sid[0] ? session->sid : "none",
         session->sid_issued ? "issued by the locator" : "NOT issued by the locator");
  print_quoted(session->handshake, strlen(session->handshake));
  printf("\n");
}

void step_push_channel(Sample* sample) {
  const CorvelApi* corvel = &sample->corvel;
  Session session;
  char expected_handshake[96];
  HWND window;
  int32_t result;
  int i;
  char handle[24];

  printf("  CreateWindowExW(0, L\"CorvelSampleHostWindow\", ..., HWND_MESSAGE, ...)\n");
  window = create_window();
  if (!expect(window != NULL, "the window is made (error %lu)", (unsigned long)GetLastError())) {
    step_end("");
    return;
  }
  printf("    -> message-only window %s\n", handle_text(window, handle, sizeof handle));

  printf("  CreateConnection(L\"%ls\")\n", SAMPLE_TOKEN);
  result = corvel->CreateConnection(SAMPLE_TOKEN);
  show_result(CORVEL_KIND_CONNECT, result);
  expect(result == CORVEL_LOOKUP_STARTED, "the lookup starts");
  printf("  RegMsgRange(window, %u, %u)\n", FIRST_ID, LAST_ID);
  result = corvel->RegMsgRange(window, FIRST_ID, LAST_ID);
  show_result(CORVEL_KIND_PUSH, result);
  expect(result == CORVEL_PUSH_DONE, "the range is registered");

  printf("  server: GET push/sessions every %d ms, dispatching messages in between, until the\n"
         "          session is connected with its handshake (at most %d s)\n",
         POLL_MS, LIMIT_MS / 1000);
  if (expect(await_session(0, 1, &session), "a session connects within %d s", LIMIT_MS / 1000)) {
    print_session(&session);
    snprintf(expected_handshake, sizeof expected_handshake, "Get /%s\r\n", session.sid);
    expect(session.sid_issued && strcmp(session.handshake, expected_handshake) == 0,
           "the handshake names the sid the locator issued");

    if (send_frames(&session)) {
      printf("  dispatching messages until %d CORVEL_PUSH_MESSAGE arrive (at most %d s)\n",
             EXPECTED_COUNT, LIMIT_MS / 1000);
      pump(LIMIT_MS, EXPECTED_COUNT);
      /* A message too many would come right behind them. */
      pump(200, 0);
      for (i = 0; i < g_delivered && i < MAX_DELIVERIES; ++i) {
        printf("    -> CORVEL_PUSH_MESSAGE to window %s, wParam %lu, lParam %ld\n",
               handle_text(g_deliveries[i].window, handle, sizeof handle),
               (unsigned long)g_deliveries[i].id,
               (long)g_deliveries[i].lparam);
      }
      if (expect(g_delivered == EXPECTED_COUNT, "exactly %d messages arrive, not %d",
                 EXPECTED_COUNT, g_delivered)) {
        for (i = 0; i < EXPECTED_COUNT; ++i) {
          expect(g_deliveries[i].window == window && g_deliveries[i].id == kExpectedIds[i] &&
                     g_deliveries[i].lparam == 0,
                 "message %d carries %lu to the window", i + 1, (unsigned long)kExpectedIds[i]);
        }
      }
    }

    printf("  DisConnection()\n");
    result = corvel->DisConnection();
    show_result(CORVEL_KIND_PUSH, result);
    printf("  server: GET push/sessions until session %ld is closed (at most %d s)\n", session.id,
           LIMIT_MS / 1000);
    if (expect(await_session(session.id, 0, &session), "the session closes within %d s",
               LIMIT_MS / 1000)) {
      printf("    -> session %ld closed by the %s\n", session.id, session.closed_by);
      expect(strcmp(session.closed_by, "client") == 0, "the library closed it");
    }
  } else {
    corvel->DisConnection();
  }
  DestroyWindow(window);
  step_end("the three identifiers inside the range reached the window, in order, and nothing else");
}
