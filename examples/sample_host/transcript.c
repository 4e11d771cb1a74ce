#include "transcript.h"

#include <stdarg.h>
#include <stdio.h>

#include "corvel/corvel.h"

void show_result(CorvelResultKind kind, int32_t result) {
  const char* name = CorvelResultName(result, kind);
  if (name != NULL) {
    printf("    -> %ld %s: %s\n", (long)result, name, CorvelResultText(result, kind));
  } else {
    printf("    -> %ld: %s\n", (long)result, CorvelResultText(result, kind));
  }
}

void show_release(int32_t result) {
  show_result(CORVEL_KIND_RELEASE, result);
  expect(result == CORVEL_RELEASED, "the library released it");
}

const char* handle_text(const void* handle, char* text, size_t size) {
  static const char digits[] = "0123456789ABCDEF";
  uintptr_t value = (uintptr_t)handle;
  size_t count = 2 * sizeof value;
  size_t i;
  if (size < count + 3) {
    if (size > 0) text[0] = '\0';
    return text;
  }
  text[0] = '0';
  text[1] = 'x';
  for (i = 0; i < count; ++i) text[2 + count - 1 - i] = digits[(value >> (4 * i)) & 0xF];
  text[2 + count] = '\0';
  return text;
}

void print_quoted(const void* bytes, size_t length) {
  const unsigned char* p = (const unsigned char*)bytes;
  size_t i;
  putchar('"');
  for (i = 0; i < length; ++i) {
    if (p[i] == '"' || p[i] == '\\') {
      printf("\\%c", p[i]);
    } else if (p[i] == '\r') {
      printf("\\r");
    } else if (p[i] == '\n') {
      printf("\\n");
    } else if (p[i] >= 0x20 && p[i] < 0x7F) {
      putchar(p[i]);
    } else {
      printf("\\x%02X", p[i]);
    }
  }
  putchar('"');
}

/* -- steps ------------------------------------------------------------------ */

#define MAX_STEPS 16

typedef struct StepRecord {
  int number;
  const char* title;
  int ran;
  int failures;
  const char* not_run_because;
} StepRecord;

static StepRecord g_steps[MAX_STEPS];
static int g_step_count = 0;
static StepRecord* g_current = NULL;

static StepRecord* add_step(int number, const char* title) {
  StepRecord* step;
  if (g_step_count == MAX_STEPS) return NULL;
  step = &g_steps[g_step_count++];
  step->number = number;
  step->title = title;
  step->ran = 0;
  step->failures = 0;
  step->not_run_because = NULL;
  return step;
}

void step_begin(int number, const char* title) {
  g_current = add_step(number, title);
  if (g_current != NULL) g_current->ran = 1;
  printf("\n[%d] %s\n", number, title);
}

int expect(int holds, const char* format, ...) {
  if (!holds) {
    va_list args;
    printf("  !! FAILED, expected: ");
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");
    if (g_current != NULL) ++g_current->failures;
  }
  return holds;
}

void step_end(const char* shown) {
  if (g_current == NULL) return;
  if (g_current->failures == 0) {
    printf("  => as expected: %s\n", shown);
  } else {
    printf("  => step %d did NOT give the expected result (%d problem%s above)\n",
           g_current->number, g_current->failures, g_current->failures == 1 ? "" : "s");
  }
  g_current = NULL;
}

void step_not_run(int number, const char* title, const char* why) {
  StepRecord* step = add_step(number, title);
  if (step != NULL) step->not_run_because = why;
}

int print_summary(void) {
  int i, failed = 0;
  printf("\nSummary\n");
  for (i = 0; i < g_step_count; ++i) {
    const StepRecord* step = &g_steps[i];
    const int ok = step->ran && step->failures == 0;
    if (!ok) ++failed;
    printf("  [%d] %-54s %s%s\n", step->number, step->title,
           ok ? "as expected" : step->ran ? "NOT AS EXPECTED" : "NOT RUN: ",
           step->ran ? "" : step->not_run_because);
  }
  if (failed == 0) {
    printf("Every step gave the expected result.\n");
    return 0;
  }
  printf("%d of %d steps did not give the expected result:", failed, g_step_count);
  for (i = 0; i < g_step_count; ++i) {
    if (!g_steps[i].ran || g_steps[i].failures > 0) {
      printf(" [%d]", g_steps[i].number);
    }
  }
  printf(".\n");
  return 1;
}
