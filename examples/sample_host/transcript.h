/* The sample host's transcript: steps with their expectations, the result
 * codes of the library by name and meaning, and the closing summary. */
#ifndef CORVEL_SAMPLE_TRANSCRIPT_H_
#define CORVEL_SAMPLE_TRANSCRIPT_H_

#include <stddef.h>
#include <stdint.h>

#include "corvel/corvel.h"

/* Prints "    -> 1 CORVEL_OK: The server answered success and the answer was
 * verified.", the name and text coming from the header's CorvelResultName
 * and CorvelResultText for the kind of export that returned it. */
void show_result(CorvelResultKind kind, int32_t result);

/* show_result for a Free export, and an expectation that it released. */
void show_release(int32_t result);

/* A handle or module address as 0x and hexadecimal digits, as many as the
 * architecture's pointers have (8 on x86, 16 on x64); text is the given
 * buffer of size bytes, at least 19. */
const char* handle_text(const void* handle, char* text, size_t size);

/* Prints bytes as a quoted text, other than printable ASCII as \xNN. */
void print_quoted(const void* bytes, size_t length);

void step_begin(int number, const char* title);
/* One expectation of the current step; printed only when it fails.
 * Returns holds. */
int expect(int holds, const char* format, ...);
/* Closes the current step: "=> as expected: <shown>" when every
 * expectation held, else how many failed. */
void step_end(const char* shown);
/* A step that could not run, for the summary. */
void step_not_run(int number, const char* title, const char* why);

/* Prints which steps gave the expected result; returns the exit code,
 * 0 only when all of them did. */
int print_summary(void);

#endif /* CORVEL_SAMPLE_TRANSCRIPT_H_ */
