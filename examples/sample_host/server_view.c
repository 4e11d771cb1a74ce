#include <stdio.h>

#include "sample_host.h"
#include "transcript.h"

static int show(const char* verb, const char* route, int ok, const AdminAnswer* answer) {
  char why[256];
  printf("  server: %s %s\n", verb, route);
  return expect(ok, "the admin endpoint answers %s %s: %s", verb, route,
                admin_describe(answer, why, sizeof why));
}

int server_get(const char* route, AdminAnswer* answer) {
  return show("GET", route, admin_get(route, answer), answer);
}

int server_post(const char* route, const char* json_body, AdminAnswer* answer) {
  return show("POST", route, admin_post(route, json_body, answer), answer);
}
