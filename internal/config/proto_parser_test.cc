/*
 * Checks the conversions and ProtoParser in both directions: how scalars are typed, which
 * documents are refused, what errors may say and whether written YAML reads back unchanged. Tables
 * of inputs run through one loop that prints the failing input. Results are compared as parsed
 * JSON where only the value counts, and as exact text where the layout does.
 */
#include "internal/config/proto_parser.h"

#include <gtest/gtest.h>

namespace wukd::config {
namespace {

using Json = nlohmann::json;

TEST(YAMLToJSONTest, ScalarsAreTypedByTheCoreSchema) {
  struct Case {
    const char* yaml;
    const char* json;
  } cases[] = {
      {"a: x", R"({"a":"x"})"},
      {"a: 8080", R"({"a":8080})"},
      {"a: -5", R"({"a":-5})"},
      {"a: 007", R"({"a":7})"},
      {"a: 0x1F", R"({"a":31})"},
      {"a: 0o17", R"({"a":15})"},
      {"a: 1.5", R"({"a":1.5})"},
      {"a: 1e3", R"({"a":1000.0})"},
      {"a: .5", R"({"a":0.5})"},
      {"a: 99999999999999999999", R"({"a":1e20})"},
      {"a: true", R"({"a":true})"},
      {"a: True", R"({"a":true})"},
      {"a: FALSE", R"({"a":false})"},
      // YAML 1.1 spellings are texts.
      {"a: yes", R"({"a":"yes"})"},
      {"a: on", R"({"a":"on"})"},
      {"a: 1_000", R"({"a":"1_000"})"},
      {"a: 2001-12-14", R"({"a":"2001-12-14"})"},
      {"a:", R"({"a":null})"},
      {"a: ~", R"({"a":null})"},
      {"a: null", R"({"a":null})"},
      {"a: NULL", R"({"a":null})"},
      // Quoted and !!str scalars are texts.
      {"a: '1'", R"({"a":"1"})"},
      {"a: \"true\"", R"({"a":"true"})"},
      {"a: !!str 1", R"({"a":"1"})"},
      {"a: !!float 1", R"({"a":1.0})"},
      {"a: ''", R"({"a":""})"},
      // Keys that are not texts become texts.
      {"1: x\ntrue: y\n1.5: z", R"({"1":"x","true":"y","1.5":"z"})"},
      {"a: [1, b, {c: d}]", R"({"a":[1,"b",{"c":"d"}]})"},
      {"a:\n  b:\n    c: \"x=y\"", R"({"a":{"b":{"c":"x=y"}}})"},
      {"a: &x v\nb: *x", R"({"a":"v","b":"v"})"},
      {"", "null"},
      {"# only a comment\n", "null"},
  };
  for (const auto& c : cases) {
    auto got = YAMLToJSON(c.yaml);
    ASSERT_TRUE(got) << c.yaml << ": " << got.error().text();
    // Parsing both sides leaves key order and number spelling out of the comparison, so 1e20 may
    // be dumped in any form.
    EXPECT_EQ(Json::parse(*got), Json::parse(c.json)) << c.yaml;
  }
}

TEST(YAMLToJSONTest, Failures) {
  // The first two are stopped by the YAML reader, the others by Converter. The last one follows
  // its own alias one level deeper each time until the depth passes kMaxDepth.
  const char* cases[] = {
      "a: [b",          // syntax
      "a: b: c",        // syntax
      "a: .inf",        // no JSON form
      "? [a, b]\n: x",  // key that is not a scalar
      "a: !!int x",     // tag does not fit
      "a: &x [*x]",     // refers to itself
  };
  for (const char* yaml : cases) {
    EXPECT_FALSE(YAMLToJSON(yaml)) << yaml;
  }
}

TEST(ProtoParserTest, Unmarshal) {
  auto m = PROTO.Unmarshal("platform:\n  accessToken: t\n  plaintext: true\n");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m, Json::parse(R"({"platform":{"accessToken":"t","plaintext":true}})"));

  // All of these convert to JSON null, which Unmarshal replaces with an empty object.
  for (const char* empty : {"", "\n\n", "# nothing\n", "~", "null"}) {
    auto e = PROTO.Unmarshal(empty);
    ASSERT_TRUE(e) << empty;
    EXPECT_EQ(*e, Json::object()) << empty;
  }
}

TEST(ProtoParserTest, UnmarshalFailures) {
  auto syntax = PROTO.Unmarshal("platform: [unclosed\n");
  ASSERT_FALSE(syntax);
  // The prefix shows that the conversion step failed, not the later check of the top level.
  EXPECT_TRUE(syntax.error().text().starts_with("convert yaml to json: ")) << syntax.error().text();

  // These are valid YAML and convert to an array, a string and a number; only the check for a
  // mapping at the top level refuses them.
  for (const char* not_map : {"- a\n- b\n", "just text", "42"}) {
    EXPECT_FALSE(PROTO.Unmarshal(not_map)) << not_map;
  }
}

TEST(ProtoParserTest, ErrorsDoNotQuoteValues) {
  // Each input fails at a different place: the unclosed list in the YAML reader, the tag in
  // TaggedValue, and the top-level list in Unmarshal.
  for (const char* yaml : {"accessToken: [s3cr3t", "accessToken: !!int s3cr3t", "- s3cr3t"}) {
    auto got = PROTO.Unmarshal(yaml);
    ASSERT_FALSE(got) << yaml;
    EXPECT_EQ(got.error().text().find("s3cr3t"), std::string::npos) << got.error().text();
  }
}

TEST(JSONToYAMLTest, BlockStyleWithSortedKeys) {
  struct Case {
    const char* json;
    const char* yaml;
  } cases[] = {
      {"{}", "{}\n"},
      {R"({"b": 1, "a": {"d": true, "c": "x"}})", "a:\n  c: x\n  d: true\nb: 1\n"},
      {R"({"platform": {"endpoint": "e", "accessToken": "t"}})",
       "platform:\n  accessToken: t\n  endpoint: e\n"},
      {R"({"a": {}, "b": [], "c": null, "d": [1, "x"]})",
       "a: {}\nb: []\nc: null\nd:\n  - 1\n  - x\n"},
      {R"({"a": 1.5, "b": -2})", "a: 1.5\nb: -2\n"},
  };
  for (const auto& c : cases) {
    auto got = JSONToYAML(c.json);
    ASSERT_TRUE(got) << c.json << ": " << got.error().text();
    // Compares the exact text, because indentation, key order and the form of empty containers are
    // what is being tested. In the second case "b" comes first in the input and last in the
    // output.
    EXPECT_EQ(*got, c.yaml) << c.json;
  }
}

TEST(JSONToYAMLTest, TextsReadBackAsTheSameTexts) {
  // Mixes texts that would read as another type, such as "123" and "~", with texts that clash with
  // YAML syntax, such as "a: b" and "*x". The first kind needs NeedsQuotes; much of the second
  // relies on the emitter's own quoting.
  Json texts = Json::array({"true", "False", "yes",  "123", "0x1F",        "1.5",       "1e3",
                            ".inf", "~",     "null", "",    " lead",       "trail ",    "a: b",
                            "#x",   "- x",   "[a]",  "{a}", "multi\nline", "tab\there", "quote\"s",
                            "é ü",  "*x",    "&x",   "!x",  "%x",          "@x",        "`x",
                            "'x'",  "x,y",   "?",    ":"});
  // Characters a plain scalar cannot carry: a carriage return read back as a
  // line break, controls, C1 controls, line separators, the byte order mark.
  for (const char* t :
       {"ends\r", "a\rb", "\rstarts", "bell\x07", "del\x7f", "nel\xc2\x85", "c1\xc2\x9f",
        "ls\xe2\x80\xa8", "ps\xe2\x80\xa9", "bom\xef\xbb\xbf", "nonchar\xef\xbf\xbe"}) {
    // The last text, U+FFFE, is the opposite case: HasUnplainCharacter does not match it, so
    // EmitText asks for no quotes.
    texts.push_back(t);
  }
  Json doc = Json::object();
  for (size_t i = 0; i < texts.size(); ++i) doc["k" + std::to_string(i)] = texts[i];
  // Keys go through EmitText too. "true" and "12" must come back as the same key texts, and the
  // carriage return below survives only in double quotes.
  doc["true"] = "key that reads as a boolean";
  doc["12"] = "key that reads as a number";
  doc["key\rwith a carriage return"] = "x";

  auto yaml = JSONToYAML(doc.dump());
  ASSERT_TRUE(yaml) << yaml.error().text();
  auto back = YAMLToJSON(*yaml);
  ASSERT_TRUE(back) << back.error().text() << "\n" << *yaml;
  EXPECT_EQ(Json::parse(*back), doc) << *yaml;
}

TEST(JSONToYAMLTest, InvalidJSONFails) { EXPECT_FALSE(JSONToYAML("{")); }

TEST(ProtoParserTest, MarshalRoundTrips) {
  Json map = Json::parse(R"({"platform": {"endpoint": "e", "plaintext": false, "n": 3}})");
  auto yaml = PROTO.Marshal(map);
  ASSERT_TRUE(yaml) << yaml.error().text();
  // "n" was given last but is written before "plaintext", as the map keeps its keys sorted.
  EXPECT_EQ(*yaml, "platform:\n  endpoint: e\n  n: 3\n  plaintext: false\n");
  auto back = PROTO.Unmarshal(*yaml);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, map);
  EXPECT_EQ(*PROTO.Marshal(Json::object()), "{}\n");
}

TEST(ProtoParserTest, MarshalOfInvalidTextIsWrapped) {
  // The byte 0xff cannot occur in UTF-8, so dump() throws and Marshal has to turn that into a
  // wrapped error.
  Json map = {{"a", std::string("\xff\xfe")}};
  auto yaml = Parser().Marshal(map);
  ASSERT_FALSE(yaml);
  EXPECT_TRUE(yaml.error().text().starts_with("marshal json: ")) << yaml.error().text();
}

}  // namespace
}  // namespace wukd::config
