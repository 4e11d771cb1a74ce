#include "json_reader.h"

#include <string.h>

#define JSON_MAX_DEPTH 64
#define JSON_MAX_INTEGER 2147483647L

static int is_digit(char c) { return c >= '0' && c <= '9'; }

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static const char* skip_blanks(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  return p;
}

/* Each skip_ function takes the first byte of a value and returns the byte
 * just past it, or NULL when the text there breaks the grammar. */

static const char* skip_string(const char* p, const char* end) {
  for (++p; p < end; ++p) {
    const unsigned char c = (unsigned char)*p;
    if (c == '"') return p + 1;
    if (c < 0x20) return NULL;
    if (c != '\\') continue;
    if (++p >= end) return NULL;
    if (*p == 'u') {
      int i;
      for (i = 1; i <= 4; ++i) {
        if (p + i >= end || hex_digit(p[i]) < 0) return NULL;
      }
      p += 4;
    } else if (*p == '\0' || strchr("\"\\/bfnrt", *p) == NULL) {
      return NULL;
    }
  }
  return NULL;
}

static const char* skip_digits(const char* p, const char* end) {
  if (p >= end || !is_digit(*p)) return NULL;
  while (p < end && is_digit(*p)) ++p;
  return p;
}

static const char* skip_number(const char* p, const char* end) {
  if (p < end && *p == '-') ++p;
  if (p < end && *p == '0') {
    ++p;
  } else if ((p = skip_digits(p, end)) == NULL) {
    return NULL;
  }
  if (p < end && *p == '.' && (p = skip_digits(p + 1, end)) == NULL) return NULL;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if ((p = skip_digits(p, end)) == NULL) return NULL;
  }
  return p;
}

static const char* skip_word(const char* p, const char* end, const char* word) {
  const size_t length = strlen(word);
  if ((size_t)(end - p) < length || memcmp(p, word, length) != 0) return NULL;
  return p + length;
}

static const char* read_value(const char* p, const char* end, int depth, JsonValue* value);

/* An array or an object; close is its closing bracket, depth the number of
 * containers around it. */
static const char* skip_container(const char* p, const char* end, int depth, char close) {
  if (depth >= JSON_MAX_DEPTH) return NULL;
  p = skip_blanks(p + 1, end);
  if (p < end && *p == close) return p + 1;
  for (;;) {
    if (close == '}') {
      if (p >= end || *p != '"' || (p = skip_string(p, end)) == NULL) return NULL;
      p = skip_blanks(p, end);
      if (p >= end || *p != ':') return NULL;
      p = skip_blanks(p + 1, end);
    }
    if ((p = read_value(p, end, depth + 1, NULL)) == NULL) return NULL;
    p = skip_blanks(p, end);
    if (p >= end) return NULL;
    if (*p == close) return p + 1;
    if (*p != ',') return NULL;
    p = skip_blanks(p + 1, end);
  }
}

static const char* read_value(const char* p, const char* end, int depth, JsonValue* value) {
  JsonType type;
  const char* past;
  if (p >= end) return NULL;
  switch (*p) {
    case '"': type = JSON_STRING; past = skip_string(p, end); break;
    case 't': type = JSON_TRUE; past = skip_word(p, end, "true"); break;
    case 'f': type = JSON_FALSE; past = skip_word(p, end, "false"); break;
    case 'n': type = JSON_NULL; past = skip_word(p, end, "null"); break;
    case '[': type = JSON_ARRAY; past = skip_container(p, end, depth, ']'); break;
    case '{': type = JSON_OBJECT; past = skip_container(p, end, depth, '}'); break;
    default: type = JSON_NUMBER; past = skip_number(p, end); break;
  }
  if (past != NULL && value != NULL) {
    value->type = type;
    value->start = p;
    value->end = past;
  }
  return past;
}

int json_parse(const char* text, size_t length, JsonValue* root) {
  const char* end;
  const char* past;
  root->type = JSON_INVALID;
  root->start = root->end = text;
  if (text == NULL) return 0;
  end = text + length;
  past = read_value(skip_blanks(text, end), end, 0, root);
  if (past == NULL || skip_blanks(past, end) != end) {
    root->type = JSON_INVALID;
    return 0;
  }
  return 1;
}

/* The entries of a container made by json_parse: first_entry gives the
 * first (NULL when there is none), next_entry the one after the entry whose
 * value ends at p. For an object, *key receives the entry's name. */
static const char* read_entry(const JsonValue* container, const char* p, JsonValue* key,
                              JsonValue* value) {
  const char* end = container->end - 1; /* the closing bracket */
  p = skip_blanks(p, end);
  if (p >= end) return NULL;
  if (container->type == JSON_OBJECT) {
    if ((p = read_value(p, end, 0, key)) == NULL || key->type != JSON_STRING) return NULL;
    p = skip_blanks(p, end);
    if (p >= end || *p != ':') return NULL;
    p = skip_blanks(p + 1, end);
  }
  return read_value(p, end, 0, value);
}

static const char* first_entry(const JsonValue* container, JsonValue* key, JsonValue* value) {
  return read_entry(container, container->start + 1, key, value);
}

static const char* next_entry(const JsonValue* container, const char* p, JsonValue* key,
                              JsonValue* value) {
  const char* end = container->end - 1;
  p = skip_blanks(p, end);
  if (p >= end || *p != ',') return NULL;
  return read_entry(container, p + 1, key, value);
}

int json_member(const JsonValue* object, const char* name, JsonValue* member) {
  JsonValue key, value;
  const char* p;
  if (object == NULL || object->type != JSON_OBJECT) return 0;
  for (p = first_entry(object, &key, &value); p != NULL; p = next_entry(object, p, &key, &value)) {
    char text[128];
    if (json_string(&key, text, sizeof text) && strcmp(text, name) == 0) {
      *member = value;
      return 1;
    }
  }
  return 0;
}

int json_element(const JsonValue* array, int index, JsonValue* element) {
  JsonValue value;
  const char* p;
  int i = 0;
  if (array == NULL || array->type != JSON_ARRAY || index < 0) return 0;
  for (p = first_entry(array, NULL, &value); p != NULL; p = next_entry(array, p, NULL, &value)) {
    if (i++ == index) {
      *element = value;
      return 1;
    }
  }
  return 0;
}

int json_count(const JsonValue* array) {
  JsonValue value;
  const char* p;
  int count = 0;
  if (array == NULL || array->type != JSON_ARRAY) return -1;
  for (p = first_entry(array, NULL, &value); p != NULL; p = next_entry(array, p, NULL, &value)) {
    ++count;
  }
  return count;
}

int json_integer(const JsonValue* value, long* out) {
  const char* p;
  long result = 0;
  int negative = 0;
  if (value == NULL || value->type != JSON_NUMBER) return 0;
  p = value->start;
  if (*p == '-') {
    negative = 1;
    ++p;
  }
  for (; p < value->end; ++p) {
    if (!is_digit(*p)) return 0; /* a fraction or an exponent */
    if (result > (JSON_MAX_INTEGER - (*p - '0')) / 10) return 0;
    result = result * 10 + (*p - '0');
  }
  *out = negative ? -result : result;
  return 1;
}

int json_boolean(const JsonValue* value, int* out) {
  if (value == NULL || (value->type != JSON_TRUE && value->type != JSON_FALSE)) return 0;
  *out = value->type == JSON_TRUE;
  return 1;
}

static unsigned long read_hex4(const char* p) {
  return ((unsigned long)hex_digit(p[0]) << 12) | ((unsigned long)hex_digit(p[1]) << 8) |
         ((unsigned long)hex_digit(p[2]) << 4) | (unsigned long)hex_digit(p[3]);
}

/* The UTF-8 bytes of a code point into out; returns how many. */
static size_t utf8_encode(unsigned long code, char* out) {
  if (code < 0x80) {
    out[0] = (char)code;
    return 1;
  }
  if (code < 0x800) {
    out[0] = (char)(0xC0 | (code >> 6));
    out[1] = (char)(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    out[0] = (char)(0xE0 | (code >> 12));
    out[1] = (char)(0x80 | ((code >> 6) & 0x3F));
    out[2] = (char)(0x80 | (code & 0x3F));
    return 3;
  }
  out[0] = (char)(0xF0 | (code >> 18));
  out[1] = (char)(0x80 | ((code >> 12) & 0x3F));
  out[2] = (char)(0x80 | ((code >> 6) & 0x3F));
  out[3] = (char)(0x80 | (code & 0x3F));
  return 4;
}

int json_string(const JsonValue* value, char* buffer, size_t capacity) {
  const char* p;
  const char* end;
  size_t used = 0;
  if (buffer == NULL || capacity == 0) return 0;
  buffer[0] = '\0';
  if (value == NULL || value->type != JSON_STRING) return 0;
  p = value->start + 1;
  end = value->end - 1; /* the closing quote */
  while (p < end) {
    char bytes[4];
    size_t count = 1;
    if (*p != '\\') {
      bytes[0] = *p++; /* bytes above 0x7F pass as they are */
    } else if (p[1] != 'u') {
      static const char kEscaped[] = "\"\\/bfnrt";
      static const char kMeant[] = "\"\\/\b\f\n\r\t";
      bytes[0] = kMeant[strchr(kEscaped, p[1]) - kEscaped];
      p += 2;
    } else {
      unsigned long code = read_hex4(p + 2);
      p += 6;
      if (code >= 0xDC00 && code <= 0xDFFF) goto refused;
      if (code >= 0xD800 && code <= 0xDBFF) {
        unsigned long low;
        if (end - p < 6 || p[0] != '\\' || p[1] != 'u') goto refused;
        low = read_hex4(p + 2);
        if (low < 0xDC00 || low > 0xDFFF) goto refused;
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        p += 6;
      }
      if (code == 0) goto refused;
      count = utf8_encode(code, bytes);
    }
    if (capacity - used <= count) goto refused; /* the terminator must fit too */
    memcpy(buffer + used, bytes, count);
    used += count;
  }
  buffer[used] = '\0';
  return 1;

refused:
  /* What was written may be part of a secret: leave nothing of it. */
  memset(buffer, 0, used);
  buffer[0] = '\0';
  return 0;
}

int json_member_integer(const JsonValue* object, const char* name, long* out) {
  JsonValue member;
  return json_member(object, name, &member) && json_integer(&member, out);
}

int json_member_boolean(const JsonValue* object, const char* name, int* out) {
  JsonValue member;
  return json_member(object, name, &member) && json_boolean(&member, out);
}

int json_member_string(const JsonValue* object, const char* name, char* buffer, size_t capacity) {
  JsonValue member;
  if (buffer != NULL && capacity > 0) buffer[0] = '\0';
  return json_member(object, name, &member) && json_string(&member, buffer, capacity);
}
