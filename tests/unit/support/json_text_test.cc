#include "support/json_text.h"

#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "fakes/show_text.h"

namespace corvel {
namespace {

std::string Show(const WString& text) { return fakes::ShowWide(text); }


TEST(ParseJsonTextTest, GivesTheReadersVerdict) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  const std::string deep(100000, '[');
  const Case cases[] = {
      {"null", nullptr, false},
      {"empty", "", false},
      {"object", "{\"host\":\"h\",\"port\":1}", true},
      {"bare number", "5", true},
      {"comments", "// reply\n{\"a\": /* inline */ \"b\"}", true},
      {"unterminated", "{\"a\":", false},
      {"not json", "hello", false},
      {"trailing comma", "{\"a\":1,}", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"nesting too deep", deep.c_str(), false},
  };
  for (const Case& c : cases) {
    Json::Value value;
    EXPECT_EQ(ParseJsonText(c.text, value), c.ok) << c.name;
  }
}

Json::Value Parsed(const char* text) {
  Json::Value value;
  EXPECT_TRUE(ParseJsonText(text, value)) << text;
  return value;
}

TEST(JsonStringToWideTest, StringsThroughTheAnsiCodePage) {
  struct Case {
    const char* name;
    const char* json;
    WString expected;
  };
  const Case cases[] = {
      {"string", "\"ab\"", CORVEL_W("ab")},
      {"empty string", "\"\"", CORVEL_W("")},
      {"number", "5", CORVEL_W("")},
      {"numeric text is a string", "\"5\"", CORVEL_W("5")},
      {"true", "true", CORVEL_W("")},
      {"null", "null", CORVEL_W("")},
      {"array", "[\"ab\"]", CORVEL_W("")},
      {"object", "{\"a\":\"ab\"}", CORVEL_W("")},
      {"latin letter kept", "\"caf\\u00e9\"", CORVEL_W("caf\u00E9")},
      {"euro sign is in the code page", "\"\\u20ac\"", CORVEL_W("\u20AC")},
      {"character outside the code page lost", "\"a\\u4e2db\"", CORVEL_W("a?b")},
  };
  for (const Case& c : cases) {
    const WString text = JsonStringToWide(Parsed(c.json));
    EXPECT_EQ(text, c.expected) << c.name << ": " << Show(text);
  }
}

TEST(JsonMemberToWideTest, ReadsStringMembersOfAnObjectOnly) {
  struct Case {
    const char* name;
    const char* json;
    const char* member;
    WString expected;
  };
  const char* const kObject = "{\"host\":\"h.example\",\"port\":5,\"nested\":{\"host\":\"x\"}}";
  const Case cases[] = {
      {"string member", kObject, "host", CORVEL_W("h.example")},
      {"number member", kObject, "port", CORVEL_W("")},
      {"object member", kObject, "nested", CORVEL_W("")},
      {"missing member", kObject, "path", CORVEL_W("")},
      {"null name", kObject, nullptr, CORVEL_W("")},
      {"root a number", "5", "host", CORVEL_W("")},
      {"root an array", "[{\"host\":\"h\"}]", "host", CORVEL_W("")},
      {"root a string", "\"host\"", "host", CORVEL_W("")},
      {"root null", "null", "host", CORVEL_W("")},
  };
  for (const Case& c : cases) {
    const WString text = JsonMemberToWide(Parsed(c.json), c.member);
    EXPECT_EQ(text, c.expected) << c.name << ": " << Show(text);
  }
}

}  // namespace
}  // namespace corvel
