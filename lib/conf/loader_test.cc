/*
 * Checks the merge rules, path lookup and redaction of the loader with sources held in memory.
 * MapSource gives a fixed map and FailingSource an error, so each test can load layers in a chosen
 * order and compare the whole resulting tree. DescribeValue is tested apart, on a map built by
 * hand.
 */
#include "lib/conf/loader.h"

#include <gtest/gtest.h>

namespace conf {
namespace {

// Gives back whatever JSON it was built with, even a list, which lets a test feed the loader
// something that is not a map.
class MapSource : public Source {
 public:
  explicit MapSource(Map m) : m_(std::move(m)) {}
  base::Result<Map> Read() const override { return m_; }

 private:
  Map m_;
};

class FailingSource : public Source {
 public:
  base::Result<Map> Read() const override { return base::Fail("boom"); }
};

// Keys found in only one layer survive (a, x and z), while y, set in both, takes the value of the
// second.
TEST(LoaderTest, LaterLeafReplacesAndSectionsMergeKeyByKey) {
  Loader k;
  ASSERT_TRUE(k.Load(MapSource(Map::parse(R"({"a": "1", "s": {"x": "1", "y": "1"}})"))));
  ASSERT_TRUE(k.Load(MapSource(Map::parse(R"({"s": {"y": "2", "z": "2"}})"))));
  EXPECT_EQ(k.All(), Map::parse(R"({"a": "1", "s": {"x": "1", "y": "2", "z": "2"}})"));
}

// The file's mixed-case keys are lowered as they are merged, so the second layer replaces the
// value instead of adding a twin. Get lowers its path in the same way.
TEST(LoaderTest, KeysDifferingInCaseAreOneKey) {
  Loader k;
  ASSERT_TRUE(k.Load(MapSource(Map::parse(R"({"Platform": {"AccessToken": "file"}})"))));
  ASSERT_TRUE(k.Load(MapSource(Map::parse(R"({"platform": {"accesstoken": "env"}})"))));
  EXPECT_EQ(k.All(), Map::parse(R"({"platform": {"accesstoken": "env"}})"));
  ASSERT_NE(k.Get("PLATFORM.accessToken"), nullptr);
  EXPECT_EQ(*k.Get("PLATFORM.accessToken"), "env");
}

// Merging key by key needs a map on both sides. If either is a plain value, the later one replaces
// the earlier whole, so b is gone with its section.
TEST(LoaderTest, LeafAndSectionReplaceEachOther) {
  Loader k;
  ASSERT_TRUE(k.Load(MapSource(Map::parse(R"({"a": {"b": "1"}, "c": "1"})"))));
  ASSERT_TRUE(k.Load(MapSource(Map::parse(R"({"a": "2", "c": {"d": "2"}})"))));
  EXPECT_EQ(k.All(), Map::parse(R"({"a": "2", "c": {"d": "2"}})"));
}

// Here the new section replaces a plain value and is copied rather than merged, so its inner keys
// B and C have to be lowered during that copy.
TEST(LoaderTest, NestedMapsOfAReplacingLeafAreFolded) {
  Loader k;
  ASSERT_TRUE(k.Load(MapSource(Map::parse(R"({"a": "1"})"))));
  ASSERT_TRUE(k.Load(MapSource(Map::parse(R"({"A": {"B": {"C": "x"}}})"))));
  EXPECT_EQ(k.All(), Map::parse(R"({"a": {"b": {"c": "x"}}})"));
}

// The two failures take different ways: the source's own error passes through Load unchanged,
// while the list is read without trouble and then refused by Merge.
TEST(LoaderTest, FailedOrNonMapSourceLeavesLoaderUnchanged) {
  Loader k;
  ASSERT_TRUE(k.Load(MapSource(Map::parse(R"({"a": "1"})"))));
  auto st = k.Load(FailingSource());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "boom");
  EXPECT_FALSE(k.Load(MapSource(Map::parse(R"(["a"])"))));
  EXPECT_EQ(k.All(), Map::parse(R"({"a": "1"})"));
}

// A null that is present is found and differs from an absent key, which gives nullptr. "a.b.c"
// ends at the text "1", which has no keys; "" and "a." look for an empty key at the top and inside
// a, and there is none.
TEST(LoaderTest, Get) {
  Loader k;
  ASSERT_TRUE(k.Load(MapSource(Map::parse(R"({"a": {"b": "1"}, "n": null})"))));
  struct Case {
    const char* path;
    const char* want;  // JSON, or nullptr for absent
  } cases[] = {
      {"a.b", R"("1")"},  {"a", R"({"b": "1"})"}, {"A.B", R"("1")"}, {"n", "null"},
      {"a.b.c", nullptr}, {"a.x", nullptr},       {"x", nullptr},    {".", nullptr},
      {"", nullptr},      {"a.", nullptr},
  };
  for (const auto& c : cases) {
    const Map* got = k.Get(c.path);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.path;
    } else {
      ASSERT_NE(got, nullptr) << c.path;
      EXPECT_EQ(*got, Map::parse(c.want)) << c.path;
    }
  }
}

// Splitting "." at its delimiter leaves an empty element on each side, so the lookup goes down two
// levels.
TEST(LoaderTest, DotPathNamesTheEmptyKeyInsideTheEmptyKey) {
  Loader k;
  ASSERT_TRUE(k.Load(MapSource(Map::parse(R"({"": {"": "v"}})"))));
  ASSERT_NE(k.Get("."), nullptr);
  EXPECT_EQ(*k.Get("."), "v");
}

TEST(DescribeValueTest, AbsentIsNilAndSecretsAreRedacted) {
  EXPECT_EQ(DescribeValue(nullptr), "<nil>");
  Map v = Map::parse(
      R"({"platform": {"accesstoken": "tok", "endpoint": "e"},
          "storage": {"accesskeysecret": "sec", "accesskeyid": "id"},
          "list": [{"password": "pw"}]})");
  std::string got = DescribeValue(&v);
  // The quotes are part of the search: a bare tok would also be found in the key accesstoken,
  // which stays visible.
  EXPECT_EQ(got.find("\"tok\""), std::string::npos) << got;
  EXPECT_EQ(got.find("\"sec\""), std::string::npos) << got;
  // Shows that maps inside a list are searched for secrets as well.
  EXPECT_EQ(got.find("\"pw\""), std::string::npos) << got;
  EXPECT_NE(got.find(R"("endpoint":"e")"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("accesskeyid":"id")"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("accesstoken":"[redacted]")"), std::string::npos) << got;
}

}  // namespace
}  // namespace conf
