// libFuzzer target for configuration loading: a YAML or JSON document through
// the file parser (internal/config/proto_parser.h) into the loader's map, the
// map decoded into the configuration messages (lib/conf/decode.h), and the
// logged description of it (conf::DescribeValue).
//
// Input: one mode byte, then the document. Mode bit 0 picks the form:
//   0  YAML, as a configuration file is read. A document that loads must
//      write back (ProtoParser::Marshal) into YAML that loads as the same
//      map.
//   1  JSON text, written as YAML (JSONToYAML) and read back (YAMLToJSON):
//      the same JSON value must come back.
// (yaml-cpp writes the Unicode non-characters of a quoted text as U+FFFD;
// values holding them are left out of the round trips.)
// Either way, no error text and no description quotes a value: values that
// hold a '@' (which no key path or fixed text does) must not appear in a
// decode error, and no value under a key naming a token, secret or password
// may appear in the description.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/proto_parser.h"
#include "lib/base/ascii.h"
#include "lib/conf/decode.h"
#include "lib/conf/loader.h"
#include "veltora/wuk/v1alpha1/configs/bootstrap.pb.h"
#include "veltora/wukd/v1alpha1/configs/bootstrap.pb.h"

namespace {

using Json = nlohmann::json;

bool SecretKey(std::string_view key) {
  std::string k = base::AsciiLower(key);
  return k.find("token") != std::string::npos || k.find("secret") != std::string::npos ||
         k.find("password") != std::string::npos;
}

// The texts of the map: values under secret keys, and everything else (keys
// included), which may legitimately show.
void Texts(const Json& v, bool secret, std::vector<std::string>& secrets, std::string& shown) {
  if (v.is_object()) {
    for (const auto& [k, item] : v.items()) {
      shown += k + "\n";
      Texts(item, secret || SecretKey(k), secrets, shown);
    }
  } else if (v.is_array()) {
    for (const auto& item : v) Texts(item, secret, secrets, shown);
  } else if (v.is_string()) {
    (secret ? secrets.push_back(v.get<std::string>()) : (void)(shown += v.get<std::string>()));
    if (!secret) shown += "\n";
  }
}

// A text a check may look for: long enough not to occur by chance and made
// of characters JSON writes as they are.
bool Distinctive(std::string_view s) {
  if (s.size() < 6) return false;
  for (char c : s) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

void CheckDescription(const Json& map) {
  conf::Loader loader;
  if (!loader.Merge(map)) std::abort();
  for (std::string_view path : {".", "platform", "platform.access_token", "storage", ""}) {
    std::string text = conf::DescribeValue(loader.Get(path));
    if (path != ".") continue;
    std::vector<std::string> secrets;
    std::string shown = "[redacted]";
    Texts(loader.All(), false, secrets, shown);
    for (const std::string& s : secrets) {
      if (Distinctive(s) && shown.find(s) == std::string::npos &&
          text.find(s) != std::string::npos) {
        std::abort();
      }
    }
  }
}

void CheckDecode(const Json& map) {
  std::vector<std::string> values;
  std::string keys;
  Texts(map, true, values, keys);
  veltora::wukd::v1alpha1::configs::Bootstrap daemon;
  veltora::wuk::v1alpha1::configs::Bootstrap cli;
  // Messages with every kind of field the decoder converts to: integers of
  // each width and sign, enums, booleans, floating numbers, nested messages
  // and repeated fields.
  google::protobuf::FieldDescriptorProto field;
  google::protobuf::FileOptions options;
  google::protobuf::DoubleValue d;
  google::protobuf::FloatValue f;
  google::protobuf::Int64Value i64;
  google::protobuf::UInt64Value u64;
  google::protobuf::UInt32Value u32;
  google::protobuf::Message* messages[] = {&daemon, &cli, &field, &options, &d,
                                           &f,      &i64, &u64,   &u32};
  for (google::protobuf::Message* m : messages) {
    auto st = conf::Decode(map, *m);
    if (st) continue;
    for (const std::string& v : values) {
      if (v.find('@') != std::string::npos && st.error().text().find(v) != std::string::npos) {
        std::abort();
      }
    }
  }
}

// Whether a text of the value holds a Unicode non-character (U+FDD0 to
// U+FDEF, and the last two code points of every plane).
bool HoldsNonCharacter(const Json& v) {
  std::string text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0xe0 || i + 2 >= text.size()) continue;
    std::size_t n = c >= 0xf0 ? 4 : 3;
    if (i + n > text.size()) break;
    uint32_t cp = c & (n == 4 ? 0x07 : 0x0f);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (text[i + k] & 0x3f);
    if ((cp >= 0xfdd0 && cp <= 0xfdef) || (cp & 0xfffe) == 0xfffe) return true;
    i += n - 1;
  }
  return false;
}

void FuzzYaml(std::string_view doc) {
  const wukd::config::ProtoParser& parser = wukd::config::PROTO;
  auto map = parser.Unmarshal(doc);
  if (!map) return;
  auto yaml = parser.Marshal(*map);
  if (!yaml) std::abort();
  auto again = parser.Unmarshal(*yaml);
  if (!again || (*again != *map && !HoldsNonCharacter(*map))) std::abort();
  CheckDescription(*map);
  CheckDecode(*map);
}

void FuzzJson(std::string_view doc) {
  Json v = Json::parse(doc, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return;
  auto yaml = wukd::config::JSONToYAML(doc);
  if (!yaml) std::abort();
  auto json = wukd::config::YAMLToJSON(*yaml);
  if (!json) std::abort();
  if (Json::parse(*json) != v && !HoldsNonCharacter(v)) std::abort();
  if (v.is_object()) {
    CheckDescription(v);
    CheckDecode(v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    FuzzJson(doc);
  } else {
    FuzzYaml(doc);
  }
  return 0;
}
