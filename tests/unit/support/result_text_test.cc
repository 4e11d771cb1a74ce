// CorvelResultText and CorvelResultName, the header's inline functions, read
// against the list they were written from: the generator could pair a text
// with the wrong kind or constant and the header would still be "current".
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "corvel/corvel.h"
#include "support/result_list.h"

namespace corvel {
namespace {

struct Listed {
  CorvelResultKind kind;
  std::int32_t value;
  std::string name;
  std::string text;
};

struct ListedKind {
  CorvelResultKind kind;
  std::string other;
};

std::vector<Listed> EveryListedResult() {
  std::vector<Listed> all;
#define CORVEL_TEST_ENTRY(name, value, text) all.push_back({kind, value, #name, text});
#define CORVEL_TEST_KIND(kind_name, value, list, other) \
  {                                                     \
    const CorvelResultKind kind = kind_name;            \
    list(CORVEL_TEST_ENTRY)                             \
  }
  CORVEL_RESULT_KINDS(CORVEL_TEST_KIND)
#undef CORVEL_TEST_KIND
#undef CORVEL_TEST_ENTRY
  return all;
}

std::vector<ListedKind> EveryKind() {
  std::vector<ListedKind> kinds;
#define CORVEL_TEST_KIND(kind, value, list, other) kinds.push_back({kind, other});
  CORVEL_RESULT_KINDS(CORVEL_TEST_KIND)
#undef CORVEL_TEST_KIND
  return kinds;
}

TEST(ResultText, EveryListedResultGetsItsOwnSentenceAndName) {
  const std::vector<Listed> all = EveryListedResult();
  ASSERT_FALSE(all.empty());
  for (const Listed& r : all) {
    ASSERT_NE(CorvelResultText(r.value, r.kind), nullptr) << r.name;
    EXPECT_EQ(CorvelResultText(r.value, r.kind), r.text) << r.name;
    ASSERT_NE(CorvelResultName(r.value, r.kind), nullptr) << r.name;
    EXPECT_EQ(CorvelResultName(r.value, r.kind), r.name) << r.name;
  }
}

// 0 and 1 mean something else from nearly every family; the kind alone tells
// them apart, and no two results share a sentence.
TEST(ResultText, SharedValuesReadDifferentlyByKind) {
  const std::vector<Listed> all = EveryListedResult();
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      EXPECT_NE(all[i].text, all[j].text) << all[i].name << " and " << all[j].name;
    }
  }
  EXPECT_STREQ(CorvelResultName(0, CORVEL_KIND_RELEASE), "CORVEL_RELEASED");
  EXPECT_STREQ(CorvelResultName(0, CORVEL_KIND_USER_KEY), "CORVEL_KEY_WRITTEN");
  EXPECT_STREQ(CorvelResultName(0, CORVEL_KIND_CONNECT), "CORVEL_LOOKUP_STARTED");
  EXPECT_STREQ(CorvelResultName(0, CORVEL_KIND_PUSH), "CORVEL_PUSH_DONE");
  EXPECT_STREQ(CorvelResultName(1, CORVEL_KIND_DATA), "CORVEL_OK");
  EXPECT_STREQ(CorvelResultName(1, CORVEL_KIND_RELEASE), "CORVEL_NOTHING_RELEASED");
  EXPECT_STREQ(CorvelResultName(-1, CORVEL_KIND_DATA), "CORVEL_ERR_TRANSFER");
  EXPECT_STREQ(CorvelResultName(-1, CORVEL_KIND_USER_KEY), "CORVEL_KEY_FAILED");
}

// A value no constant of its kind names still reads as a sentence (for the
// data exports: the server's own code), and never as another kind's.
TEST(ResultText, UnnamedValuesGetTheirKindsSentenceAndNoName) {
  const std::vector<Listed> all = EveryListedResult();
  const std::int32_t unnamed[] = {100, 500, 2, 5, -4, 7, INT32_MIN, INT32_MAX};
  for (const ListedKind& kind : EveryKind()) {
    for (const std::int32_t value : unnamed) {
      bool listed = false;
      for (const Listed& r : all) listed = listed || (r.kind == kind.kind && r.value == value);
      if (listed) continue;
      EXPECT_EQ(CorvelResultText(value, kind.kind), kind.other) << kind.kind << " " << value;
      EXPECT_EQ(CorvelResultName(value, kind.kind), nullptr) << kind.kind << " " << value;
    }
  }
  EXPECT_STREQ(CorvelResultText(500, CORVEL_KIND_DATA),
               "A result code of the server (its API-RESULT header), passed on as it came and "
               "not verified.");
  for (const int stray : {0, 6, -1, 1000}) {
    const CorvelResultKind kind = static_cast<CorvelResultKind>(stray);
    ASSERT_NE(CorvelResultText(1, kind), nullptr) << stray;
    EXPECT_STREQ(CorvelResultText(1, kind), "Not a kind of result this header names.") << stray;
    EXPECT_EQ(CorvelResultName(1, kind), nullptr) << stray;
  }
}

}  // namespace
}  // namespace corvel
