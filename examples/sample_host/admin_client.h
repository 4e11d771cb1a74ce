/* The development server's admin endpoint over plain WinINet, for showing
 * what reached the server and for driving its message server. A host talks
 * to the real service only through Corvel.dll; this is sample equipment. */
#ifndef CORVEL_SAMPLE_ADMIN_CLIENT_H_
#define CORVEL_SAMPLE_ADMIN_CLIENT_H_

#include <windows.h>

#include <stddef.h>

#include "json_reader.h"

typedef struct AdminAnswer {
  DWORD status; /* HTTP status; 0 when no answer came */
  DWORD error;  /* the WinINet error when no answer came */
  char* body;   /* the answer's bytes with a terminator added, or NULL */
  size_t length;
  JsonValue json; /* the body as JSON; type JSON_INVALID when it is none */
} AdminAnswer;

/* Takes the admin URL, e.g. http://localhost:18080/admin/. 0 when it is not
 * an http:// URL. */
int admin_init(const wchar_t* url);
const wchar_t* admin_url(void);

/* route goes after the admin URL: "state", "keys?user=demo-user". Both
 * return 1 when the server answered 200 with a JSON body; either way
 * *answer holds what came and goes back through admin_answer_free. */
int admin_get(const char* route, AdminAnswer* answer);
int admin_post(const char* route, const char* json_body, AdminAnswer* answer);

/* Zeroes the body before it is released: some answers carry a user's key. */
void admin_answer_free(AdminAnswer* answer);

/* "HTTP 200", "HTTP 409: no connected session" or "no answer (WinINet error
 * 12029: cannot connect)", for the transcript. */
const char* admin_describe(const AdminAnswer* answer, char* buffer, size_t capacity);

#endif /* CORVEL_SAMPLE_ADMIN_CLIENT_H_ */
