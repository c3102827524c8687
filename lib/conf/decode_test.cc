/*
 * Checks how Decode fills protobuf messages from a configuration map, with protobuf's own Type,
 * Field and wrapper messages as ready-made targets. DecodeOne builds a map of one key, decodes it
 * into a fresh message and gives back the message or the error. The larger tables pair a JSON
 * value with the expected result and use a sentinel or a flag for rows that must fail. Tests that
 * need earlier field contents, several keys or a bad top level call Decode directly.
 */
#include "lib/conf/decode.h"

#include <google/protobuf/type.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

namespace conf {
namespace {

using google::protobuf::Field;
using google::protobuf::Type;

// Decodes {"<key>": <value JSON>} into a fresh message.
template <class M>
base::Result<M> DecodeOne(const std::string& key, const std::string& value_json) {
  M m;
  Map map = Map::object();
  map[key] = Map::parse(value_json);
  // The error is passed on as it is, so tests can compare its text; whatever was already decoded
  // into m is dropped.
  if (auto st = Decode(map, m); !st) return std::unexpected(st.error());
  return m;
}

// A text field takes any scalar: booleans become "1" or "0", and numbers are written in plain
// decimal, so 1e20 comes out with all its zeros and no exponent. The largest unsigned 64-bit
// number must keep every digit, which a detour through double would lose. Maps and lists fail.
TEST(DecodeTest, TextField) {
  struct Case {
    const char* value;
    const char* want;  // nullptr: fails
  } cases[] = {
      {R"("abc")", "abc"},
      {R"("")", ""},
      {"true", "1"},
      {"false", "0"},
      {"8080", "8080"},
      {"-3", "-3"},
      {"1.5", "1.5"},
      {"0.0001", "0.0001"},
      {"1e20", "100000000000000000000"},
      {"18446744073709551615", "18446744073709551615"},
      {"{}", nullptr},
      {R"(["a"])", nullptr},
  };
  for (const auto& c : cases) {
    auto got = DecodeOne<Field>("name", c.value);
    if (c.want == nullptr) {
      // Asserted before error() is called, since a result that holds a value has no error to read.
      ASSERT_FALSE(got) << c.value;
      EXPECT_NE(got.error().text().find("'name'"), std::string::npos) << got.error().text();
    } else {
      ASSERT_TRUE(got) << c.value << ": " << got.error().text();
      EXPECT_EQ(got->name(), c.want) << c.value;
    }
  }
}

// Numbers count as true when they are not zero, so -2 and 0.5 are true. Texts must match one of a
// fixed set of spellings exactly: "True" passes, but "tRUE" and " true" with its leading space
// fail. The empty text reads as false.
TEST(DecodeTest, BooleanField) {
  struct Case {
    const char* value;
    int want;  // 0 false, 1 true, -1 fails
  } cases[] = {
      {"true", 1},      {"false", 0},      {"1", 1},          {"0", 0},          {"-2", 1},
      {"0.5", 1},       {"0.0", 0},        {R"("1")", 1},     {R"("t")", 1},     {R"("T")", 1},
      {R"("TRUE")", 1}, {R"("true")", 1},  {R"("True")", 1},  {R"("0")", 0},     {R"("f")", 0},
      {R"("F")", 0},    {R"("FALSE")", 0}, {R"("false")", 0}, {R"("False")", 0}, {R"("")", 0},
      {R"("yes")", -1}, {R"("on")", -1},   {R"("tRUE")", -1}, {R"("2")", -1},    {R"(" true")", -1},
      {R"("no")", -1},  {"{}", -1},        {"[]", -1},
  };
  for (const auto& c : cases) {
    auto got = DecodeOne<Field>("packed", c.value);
    if (c.want < 0) {
      ASSERT_FALSE(got) << c.value;
      EXPECT_NE(got.error().text().find("'packed'"), std::string::npos) << got.error().text();
    } else {
      ASSERT_TRUE(got) << c.value << ": " << got.error().text();
      EXPECT_EQ(got->packed(), c.want == 1) << c.value;
    }
  }
}

TEST(DecodeTest, SectionField) {
  // The key is the JSON name, sourceContext, while the errors checked below use the proto name,
  // source_context.
  auto filled = DecodeOne<Type>("sourceContext", R"({"fileName": "a.proto"})");
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->source_context().file_name(), "a.proto");

  // An empty map still creates the section; a null does not.
  auto empty = DecodeOne<Type>("sourceContext", "{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->has_source_context());
  auto null = DecodeOne<Type>("sourceContext", "null");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->has_source_context());

  // Even an empty list is refused; it is not taken for an empty map.
  for (const char* plain : {R"("x")", "1", "true", "[]"}) {
    auto got = DecodeOne<Type>("sourceContext", plain);
    ASSERT_FALSE(got) << plain;
    EXPECT_NE(got.error().text().find("'source_context' expected a map"), std::string::npos)
        << got.error().text();
  }
}

// A null counts as no value at all: it neither clears the field nor fails, so contents set before
// the call survive.
TEST(DecodeTest, NullLeavesFieldUnchanged) {
  Field f;
  f.set_name("keep");
  f.set_packed(true);
  ASSERT_TRUE(Decode(Map::parse(R"({"name": null, "packed": null})"), f));
  EXPECT_EQ(f.name(), "keep");
  EXPECT_TRUE(f.packed());
}

// Keys are compared with the field's JSON name, typeUrl, ignoring case only. The proto name
// type_url does not match, because the underscore is a real difference.
TEST(DecodeTest, KeysMatchJsonNamesIgnoringCase) {
  struct Case {
    const char* key;
    bool reaches;
  } cases[] = {
      {"typeUrl", true},   {"typeurl", true}, {"TYPEURL", true},   {"TypeUrl", true},
      {"type_url", false}, {"type", false},   {"typeUrlx", false},
  };
  for (const auto& c : cases) {
    auto got = DecodeOne<Field>(c.key, R"("x")");
    // A key that matches no field is skipped without an error, so decoding succeeds in every row
    // and only the field's content tells whether the key reached it.
    ASSERT_TRUE(got) << c.key;
    EXPECT_EQ(got->type_url() == "x", c.reaches) << c.key;
  }
}

// Unknown keys are skipped whatever their value, even a nested map. The same holds inside a
// section: "other" is ignored there, yet sourceContext itself is still created.
TEST(DecodeTest, UnknownKeysAndSectionsAreIgnored) {
  Type t;
  ASSERT_TRUE(Decode(Map::parse(R"({"name": "n", "debug": "1", "extra": {"a": {"b": 1}},
                                    "sourceContext": {"other": "x"}})"),
                     t));
  EXPECT_EQ(t.name(), "n");
  EXPECT_TRUE(t.has_source_context());
  EXPECT_EQ(t.source_context().file_name(), "");
}

// Decoding goes on after a failure and reports all of them together. Each line gives the dotted
// path in proto names, so a nested field shows its section too. The unknown key "ok" adds nothing
// to the count of 3.
TEST(DecodeTest, EveryFailingFieldInOneError) {
  Type t;
  auto st = Decode(Map::parse(R"({"name": {"a": 1}, "sourceContext": {"fileName": ["x"]},
                                  "syntax": "nope", "ok": "1"})"),
                   t);
  ASSERT_FALSE(st);
  // The whole text is compared, so the order of the lines and the missing newline at the end are
  // part of what is checked.
  EXPECT_EQ(st.error().text(),
            "3 error(s) decoding:\n\n"
            "* 'name' expected text, got a map\n"
            "* 'source_context.file_name' expected text, got a list\n"
            "* 'syntax' names no value of the enumeration");
}

// A configuration value may be a secret, so the error says which field failed and why but leaves
// the offending text out.
TEST(DecodeTest, ValuesAreNotEchoed) {
  auto got = DecodeOne<Field>("packed", R"("s3cr3t-token")");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().find("s3cr3t"), std::string::npos) << got.error().text();
  EXPECT_EQ(got.error().text(),
            "1 error(s) decoding:\n\n* 'packed' cannot read the text as a boolean");
}

// Integers may come from numbers, texts or booleans, but the value must be whole and within the
// field's range: 5.0 passes and 5.5 fails, while 3e9 is whole yet above the int32 maximum of
// 2147483647. Unlike for a boolean field, the empty text fails.
TEST(DecodeTest, NumericFields) {
  using google::protobuf::DoubleValue;
  using google::protobuf::Int32Value;
  using google::protobuf::Int64Value;
  using google::protobuf::UInt64Value;
  struct Case {
    const char* value;
    bool ok;
    // Compared only when ok is true; the failing rows just put 0 here.
    int64_t want;
  } int32_cases[] = {
      {"5", true, 5},
      {R"("5")", true, 5},
      {R"("+5")", true, 5},
      {R"("-5")", true, -5},
      {"true", true, 1},
      {"5.0", true, 5},
      {"-2147483648", true, -2147483648},
      {"5.5", false, 0},
      {R"("5x")", false, 0},
      {R"("")", false, 0},
      {"3000000000", false, 0},
      {"3e9", false, 0},
      {R"("3000000000")", false, 0},
      {"{}", false, 0},
  };
  for (const auto& c : int32_cases) {
    auto got = DecodeOne<Int32Value>("value", c.value);
    ASSERT_EQ(got.has_value(), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(got->value(), c.want) << c.value;
    }
  }
  // A negative number must fail rather than wrap round to a huge unsigned one.
  EXPECT_FALSE(DecodeOne<UInt64Value>("value", "-1"));
  EXPECT_EQ(DecodeOne<UInt64Value>("value", "18446744073709551615")->value(), UINT64_MAX);
  // This is 2^63, one more than the largest int64.
  EXPECT_FALSE(DecodeOne<Int64Value>("value", R"("9223372036854775808")"));
  // The same value as a floating-point number. INT64_MAX converted to double rounds up to exactly
  // 2^63, so a range check that allows equality with that double would let this through.
  EXPECT_FALSE(DecodeOne<Int64Value>("value", "9223372036854775808.0"));
  EXPECT_EQ(DecodeOne<DoubleValue>("value", R"("1.5")")->value(), 1.5);
  EXPECT_EQ(DecodeOne<DoubleValue>("value", "2")->value(), 2.0);
  EXPECT_FALSE(DecodeOne<DoubleValue>("value", R"("x")"));
}

// An enumeration is given by its exact name or by its number, so 9 and "TYPE_STRING" agree while
// the lower-case name fails. Repeated fields cannot be decoded: both a list of messages (fields)
// and a list of texts (oneofs) give an error.
TEST(DecodeTest, EnumAndRepeatedFields) {
  EXPECT_EQ(DecodeOne<Field>("kind", R"("TYPE_STRING")")->kind(), Field::TYPE_STRING);
  EXPECT_EQ(DecodeOne<Field>("kind", "9")->kind(), Field::TYPE_STRING);
  EXPECT_FALSE(DecodeOne<Field>("kind", R"("type_string")"));
  EXPECT_FALSE(DecodeOne<Type>("fields", R"([{"name": "a"}])"));
  EXPECT_FALSE(DecodeOne<Type>("oneofs", R"(["a"])"));
}

// A plain text has no keys to match and fails, while an empty map is valid and simply sets
// nothing.
TEST(DecodeTest, TopLevelMustBeAMap) {
  Field f;
  EXPECT_FALSE(Decode(Map::parse(R"("x")"), f));
  EXPECT_TRUE(Decode(Map::object(), f));
}

}  // namespace
}  // namespace conf
