/* A small reader for the development server's JSON answers. json_parse
 * checks the whole text against the JSON grammar once; the other functions
 * then find members and elements in place, without copying or allocating.
 * Plain C99, no Windows headers, so it can be lifted into any host. */
#ifndef CORVEL_SAMPLE_JSON_READER_H_
#define CORVEL_SAMPLE_JSON_READER_H_

#include <stddef.h>

typedef enum JsonType {
  JSON_INVALID = 0,
  JSON_NULL,
  JSON_FALSE,
  JSON_TRUE,
  JSON_NUMBER,
  JSON_STRING,
  JSON_ARRAY,
  JSON_OBJECT
} JsonType;

/* One value inside a parsed text: its type and the bytes it spans. */
typedef struct JsonValue {
  JsonType type;
  const char* start;
  const char* end; /* one past the value's last byte */
} JsonValue;

/* 1 when text[0..length) is exactly one JSON value (blanks around it
 * allowed), nested at most 64 deep; *root is then that value. 0 otherwise,
 * with root->type JSON_INVALID. */
int json_parse(const char* text, size_t length, JsonValue* root);

/* The member of an object with this name (the first, should a text repeat
 * it); 0 when value is no object or has no such member. */
int json_member(const JsonValue* object, const char* name, JsonValue* member);

/* Elements of an array, counted from 0; 0 when value is no array or the
 * index is past its end. json_count gives -1 for a value that is no array. */
int json_element(const JsonValue* array, int index, JsonValue* element);
int json_count(const JsonValue* array);

/* A whole number from -2147483647 to 2147483647 (no fraction, no exponent). */
int json_integer(const JsonValue* value, long* out);
/* true or false. */
int json_boolean(const JsonValue* value, int* out);
/* A string's text, escapes undone, as UTF-8 with a terminator. 0 when the
 * value is no string, when the text and its terminator do not fit, or when
 * it holds \u0000 or half a surrogate pair (neither has a C string form). */
int json_string(const JsonValue* value, char* buffer, size_t capacity);

/* The same for a member of an object, found by name. */
int json_member_integer(const JsonValue* object, const char* name, long* out);
int json_member_boolean(const JsonValue* object, const char* name, int* out);
int json_member_string(const JsonValue* object, const char* name, char* buffer, size_t capacity);

#endif /* CORVEL_SAMPLE_JSON_READER_H_ */
