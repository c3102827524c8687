/*
 * Converts configuration text between YAML and JSON by walking a parsed tree in either direction.
 * On reading, Converter walks the yaml-cpp nodes, and PlainValue and TaggedValue decide the type
 * of each scalar. On writing, Emit walks the JSON value and NeedsQuotes asks the same PlainValue
 * how a text would read back, so a change to the typing rules also changes what gets quoted.
 * ProtoParser adds the rules for the top level and turns the library's exceptions into error
 * results.
 */
#include "internal/config/proto_parser.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>

#include "lib/base/format.h"

namespace wukd::config {
namespace {

using Json = nlohmann::json;

// Bounds on the converted document: aliases can make a small text expand
// without end (or refer to themselves).
constexpr int kMaxDepth = 1000;
// Needed besides the depth limit, since a shallow document can still grow wide: six nested lists
// of ten aliases each already give 1,000,000 leaves.
constexpr long kMaxNodes = 1'000'000;

// Empty input is refused, so "0x" or a lone "-" is no integer and ends up as a text.
bool IsDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  return true;
}

// Counting the empty text as null also makes NeedsQuotes put quotes around an empty string.
bool IsNullText(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> BoolText(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool IsFloatText(std::string_view s) {
  size_t i = 0;
  // Skips a run of digits and returns its length. Zero is refused except after a point that
  // follows digits, so "1." is a float and "." is not.
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  // The whole text must be used up: "1.5.2" stops at the second point and stays a text.
  return i == s.size();
}

bool IsSpecialFloatText(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s == ".inf" || s == ".Inf" || s == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN";
}

// An integer scalar as a JSON number; too large ones become floating.
std::optional<Json> IntValue(std::string_view s) {
  bool neg = false;
  int base = 10;
  std::string_view digits = s;
  // A prefix counts only at the very start. "-0x1F" takes the sign branch, fails the decimal check
  // at the "x" and stays a text.
  if (s.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (s.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    digits.remove_prefix(1);
  }
  // With only valid digits left, from_chars below can fail only by overflow.
  if (!IsDigits(digits, base)) return std::nullopt;
  uint64_t u = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    if (!neg)
      return u <= static_cast<uint64_t>(INT64_MAX) ? Json(static_cast<int64_t>(u)) : Json(u);
    if (u <= static_cast<uint64_t>(INT64_MAX)) return Json(-static_cast<int64_t>(u));
    // The magnitude 2^63 does not fit a positive int64_t, so the smallest value cannot be made by
    // negation as above.
    if (u == static_cast<uint64_t>(INT64_MAX) + 1) return Json(INT64_MIN);
  }
  // A hexadecimal or octal number beyond 64 bits is no float text either, so PlainValue keeps it
  // as a text.
  if (base != 10) return std::nullopt;
  return Json(std::strtod(std::string(s).c_str(), nullptr));
}

// What a plain scalar means under the YAML 1.2 core schema.
base::Result<Json> PlainValue(const std::string& s) {
  if (IsNullText(s)) return Json(nullptr);
  if (auto b = BoolText(s)) return Json(*b);
  // Must come before the float test, which also accepts plain digits and would turn 8080 into
  // 8080.0.
  if (auto n = IntValue(s)) return *n;
  if (IsFloatText(s)) return Json(std::strtod(s.c_str(), nullptr));
  if (IsSpecialFloatText(s)) return base::Fail("infinity and NaN have no JSON form");
  return Json(s);
}

// A scalar with an explicit tag; unknown tags read as plain scalars.
base::Result<Json> TaggedValue(const std::string& tag, const std::string& s) {
  static constexpr std::string_view kCore = "tag:yaml.org,2002:";
  // yaml-cpp gives quoted scalars the tag "!", so '1' stays a text and never reaches PlainValue.
  if (tag == "!" || tag == std::string(kCore) + "str") return Json(s);
  if (!tag.starts_with(kCore)) return PlainValue(s);
  std::string_view type = std::string_view(tag).substr(kCore.size());
  auto v = PlainValue(s);
  if (!v) return v;
  bool fits = (type == "null" && v->is_null()) || (type == "bool" && v->is_boolean()) ||
              (type == "int" && (v->is_number_integer() || v->is_number_unsigned())) ||
              (type == "float" && v->is_number());
  // Other core tags keep the plain reading. Leaving here also means that only these four type
  // names can appear in the error below, not text from the document.
  if (type != "null" && type != "bool" && type != "int" && type != "float") return v;
  if (!fits) return base::Fail(base::Sprintf("a scalar does not fit its tag !!%s", type));
  // "!!float 1" was read as an integer and is made 1.0 here.
  if (type == "float") return Json(v->get<double>());
  return v;
}

// Carries the node count through the whole recursion, so each document needs a fresh instance. An
// aliased node is walked and counted again at every reference.
class Converter {
 public:
  base::Result<Json> Convert(const YAML::Node& node, int depth) {
    if (depth > kMaxDepth) return base::Fail("the document nests too deeply");
    if (++nodes_ > kMaxNodes) return base::Fail("the document expands to too many values");
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Json(nullptr);
      case YAML::NodeType::Scalar: {
        const std::string& tag = node.Tag();
        // yaml-cpp marks a plain scalar with the tag "?"; only these are typed by their spelling
        // alone.
        if (tag.empty() || tag == "?") return PlainValue(node.Scalar());
        return TaggedValue(tag, node.Scalar());
      }
      case YAML::NodeType::Sequence: {
        Json out = Json::array();
        for (const auto& item : node) {
          auto v = Convert(item, depth + 1);
          if (!v) return v;
          out.push_back(std::move(*v));
        }
        return out;
      }
      case YAML::NodeType::Map: {
        Json out = Json::object();
        for (const auto& kv : node) {
          std::string key;
          if (kv.first.IsScalar()) {
            // The key keeps its spelling and is not typed: 0x1F stays "0x1F", not "31".
            key = kv.first.Scalar();
          } else if (kv.first.IsNull()) {
            key = "null";
          } else {
            return base::Fail("a mapping key is not a scalar");
          }
          auto v = Convert(kv.second, depth + 1);
          if (!v) return v;
          // Keys that share a text, such as 1 and "1", land on one entry, and the later pair wins.
          out[key] = std::move(*v);
        }
        return out;
      }
    }
    return Json(nullptr);
  }

 private:
  long nodes_ = 0;
};

// Whether the text holds a character that a plain scalar cannot carry: C0
// and C1 controls and DEL (a carriage return, say, reads back as a line
// break and is lost), the line and paragraph separators and the byte order
// mark. In double quotes the emitter writes them as escapes.
bool HasUnplainCharacter(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Gives 0 past the end, which matches none of the byte patterns below, so a sequence cut short
    // is not read beyond the text.
    auto next = [&](size_t k) {
      return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
    };
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) return true;
    if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) return true;
    if (c == 0xef && next(1) == 0xbb && next(2) == 0xbf) return true;
  }
  return false;
}

// Whether a text must be quoted to read back as the same text.
bool NeedsQuotes(const std::string& s) {
  // The text "123" would read back as a number and ".inf" as an error, so both are quoted. Texts
  // that clash with YAML syntax, such as "a: b", are left to the emitter, which quotes them by
  // itself.
  auto v = PlainValue(s);
  return !v || !v->is_string() || IsSpecialFloatText(s) || HasUnplainCharacter(s);
}

void EmitText(YAML::Emitter& out, const std::string& s) {
  // The setting holds for the next item only, so later texts are not affected.
  if (NeedsQuotes(s)) out << YAML::DoubleQuoted;
  out << s;
}

void Emit(YAML::Emitter& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      // An empty container has no lines in block style, so it is written in flow style as {} or
      // [].
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      out << YAML::BeginMap;
      for (const auto& [k, item] : v.items()) {  // std::map: sorted keys
        out << YAML::Key;
        EmitText(out, k);
        out << YAML::Value;
        Emit(out, item);
      }
      out << YAML::EndMap;
      return;
    case Json::value_t::array:
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      out << YAML::BeginSeq;
      for (const auto& item : v) Emit(out, item);
      out << YAML::EndSeq;
      return;
    case Json::value_t::string:
      EmitText(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out << v.get<bool>();
      return;
    case Json::value_t::number_integer:
      out << v.get<int64_t>();
      return;
    case Json::value_t::number_unsigned:
      out << v.get<uint64_t>();
      return;
    case Json::value_t::number_float:
      out << base::FloatText(v.get<double>());
      return;
    default:
      out << YAML::Null;
      return;
  }
}

}  // namespace

base::Result<std::string> YAMLToJSON(std::string_view yaml) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return base::Fail(e.what());
  }
  auto json = Converter().Convert(doc, 0);
  if (!json) return std::unexpected(json.error());
  // dump() throws on bytes that are not UTF-8. The error is a fixed sentence, so nothing from the
  // document gets into it.
  try {
    return json->dump();
  } catch (const Json::exception&) {
    return base::Fail("the document holds text that is not valid UTF-8");
  }
}

base::Result<std::string> JSONToYAML(std::string_view json) {
  Json v;
  try {
    v = Json::parse(json);
  } catch (const Json::exception& e) {
    return base::Fail(e.what());
  }
  YAML::Emitter out;
  // Without this the emitter writes null as "~".
  out.SetNullFormat(YAML::LowerNull);
  // The two calls set different things: the words true and false, then their lower case.
  out.SetBoolFormat(YAML::TrueFalseBool);
  out.SetBoolFormat(YAML::LowerCase);
  Emit(out, v);
  // The emitter does not throw on bad output but records the failure, so it has to be asked.
  if (!out.good()) return base::Fail(out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

base::Result<conf::Map> ProtoParser::Unmarshal(std::string_view bytes) const {
  auto json = YAMLToJSON(bytes);
  if (!json) return std::unexpected(json.error().Wrap("convert yaml to json"));
  conf::Map map;
  try {
    map = conf::Map::parse(*json);
  } catch (const conf::Map::exception& e) {
    return base::Fail(e.what());
  }
  // An empty or comment-only document converts to null and loads as a map without settings.
  if (map.is_null()) return conf::Map::object();
  if (!map.is_object()) return base::Fail("the document's top level is not a mapping");
  return map;
}

base::Result<std::string> ProtoParser::Marshal(const conf::Map& map) const {
  std::string json;
  try {
    // Throws on a text that is not valid UTF-8, so such a map fails before any YAML is written.
    json = map.dump();
  } catch (const conf::Map::exception& e) {
    return base::Fail(base::Error(e.what()).Wrap("marshal json"));
  }
  return JSONToYAML(json);
}

ProtoParser Parser() { return ProtoParser(); }

}  // namespace wukd::config
