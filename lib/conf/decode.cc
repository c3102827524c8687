/*
 * Fills a protobuf message from a configuration map through reflection, so it works for any
 * message type without generated code. Decode passes the map to a Decoder, which finds a field for
 * each key, converts the value and stores it, and calls itself for nested messages. The conversion
 * helpers know nothing of fields: they return a value or a reason, and the decoder puts the
 * field's path before the reason. A failure ends only the field concerned; the reasons are
 * collected and reported together.
 */
#include "lib/conf/decode.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/ascii.h"
#include "lib/base/format.h"

namespace conf {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Compares in declaration order and returns the first match, or null if the key names no field.
const FieldDescriptor* FindField(const Descriptor* d, std::string_view key) {
  for (int i = 0; i < d->field_count(); ++i) {
    if (base::EqualFold(d->field(i)->json_name(), key)) return d->field(i);
  }
  return nullptr;
}

// The phrases are made to follow "got" in an error. They name the kind of value and never its
// content.
const char* KindName(const Map& v) {
  if (v.is_string()) return "text";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "a map";
  return "null";
}

// Go's strconv.ParseBool.
std::optional<bool> ParseBoolText(std::string_view s) {
  // Only these exact spellings count: "yes" or "tRUE" gives no result. Neither does the empty
  // text, which the caller has to handle first.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

std::optional<std::string> AsText(const Map& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return std::string(v.get<bool>() ? "1" : "0");
  // Must come before the signed test, which is true for unsigned values as well;
  // 18446744073709551615 read as int64_t would turn negative.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) return base::PlainFloatText(v.get<double>());
  return std::nullopt;
}

// An integer value within [lo, hi]; the error text when there is none.
template <class T>
std::expected<T, std::string> AsInteger(const Map& v) {
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  if (v.is_boolean()) return static_cast<T>(v.get<bool>() ? 1 : 0);
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    // hi is never negative, so the cast keeps its value. 3000000000 fails here for int32_t but
    // passes for uint32_t.
    if (n > static_cast<uint64_t>(hi)) return std::unexpected("number out of range");
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // The negative test comes first because the cast would turn -1 into a huge positive number.
      if (n < 0 || static_cast<uint64_t>(n) > hi) return std::unexpected("number out of range");
    } else {
      if (n < lo || n > hi) return std::unexpected("number out of range");
    }
    return static_cast<T>(n);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // NaN differs from itself and is turned away here too; infinity passes and fails the range
    // test below.
    if (d != std::trunc(d)) return std::unexpected("expected an integer, got a fraction");
    // The upper bound is exclusive and a power of two, because the largest 64-bit integers have no
    // exact double. For int64_t, hi would round up to 2^63, and "<= hi" would let 2^63 through to
    // a cast with undefined behavior.
    if (!(d >= static_cast<double>(lo) && d < std::ldexp(1.0, std::numeric_limits<T>::digits)))
      return std::unexpected("number out of range");
    return static_cast<T>(d);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    std::string_view text = s;
    // from_chars does not accept a leading plus, so "+7" is read as "7".
    if (text.starts_with('+')) text.remove_prefix(1);
    T n{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc::result_out_of_range) return std::unexpected("number out of range");
    // The number has to use up the whole text: for "12x" reading stops at the x and end falls
    // short.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
      return std::unexpected("cannot read the text as an integer");
    return n;
  }
  return std::unexpected(base::Sprintf("expected an integer, got %s", KindName(v)));
}

std::expected<double, std::string> AsDouble(const Map& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    std::string_view text = s;
    if (text.starts_with('+')) text.remove_prefix(1);
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // A text beyond the range of double, such as "1e999", gets this same message.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
      return std::unexpected("cannot read the text as a number");
    return d;
  }
  return std::unexpected(base::Sprintf("expected a number, got %s", KindName(v)));
}

// Lives for one Decode call. The nested calls of DecodeMessage share errors_, so failures from all
// levels end up in one list.
class Decoder {
 public:
  void DecodeMessage(const Map& map, Message& msg, const std::string& prefix) {
    const Descriptor* d = msg.GetDescriptor();
    for (const auto& [key, value] : map.items()) {
      const FieldDescriptor* f = FindField(d, key);
      if (f == nullptr || value.is_null()) continue;
      // Built from the field's declared name rather than the key: accessToken inside platform is
      // reported as 'platform.access_token'.
      std::string path = prefix.empty() ? f->name() : prefix + "." + f->name();
      DecodeField(value, msg, f, path);
    }
  }

  std::vector<std::string>& errors() { return errors_; }

 private:
  void Fail(const std::string& path, std::string_view why) {
    errors_.push_back(base::Sprintf("'%s' %s", path, why));
  }

  void DecodeField(const Map& v, Message& msg, const FieldDescriptor* f, const std::string& path) {
    const Reflection* r = msg.GetReflection();
    // Has to come before the switch: cpp_type gives the element type of a repeated field, and the
    // setters below accept only singular fields.
    if (f->is_repeated()) return Fail(path, "is a list or map field, which cannot be decoded");
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (!v.is_object()) return Fail(path, base::Sprintf("expected a map, got %s", KindName(v)));
        // Creates the nested message even for an empty map, which makes the field present; one
        // that exists already keeps the fields the map does not name.
        DecodeMessage(v, *r->MutableMessage(&msg, f), path);
        return;
      // Fields of type bytes arrive here as well and receive the text as it is.
      case FieldDescriptor::CPPTYPE_STRING: {
        auto text = AsText(v);
        if (!text) return Fail(path, base::Sprintf("expected text, got %s", KindName(v)));
        r->SetString(&msg, f, std::move(*text));
        return;
      }
      case FieldDescriptor::CPPTYPE_BOOL: {
        if (v.is_boolean()) return r->SetBool(&msg, f, v.get<bool>());
        if (v.is_number()) return r->SetBool(&msg, f, v.get<double>() != 0);
        if (!v.is_string())
          return Fail(path, base::Sprintf("expected a boolean, got %s", KindName(v)));
        const std::string& s = v.get_ref<const std::string&>();
        if (s.empty()) return r->SetBool(&msg, f, false);
        auto b = ParseBoolText(s);
        if (!b) return Fail(path, "cannot read the text as a boolean");
        return r->SetBool(&msg, f, *b);
      }
      case FieldDescriptor::CPPTYPE_INT32:
        return SetInteger<int32_t>(v, path, [&](int32_t n) { r->SetInt32(&msg, f, n); });
      case FieldDescriptor::CPPTYPE_INT64:
        return SetInteger<int64_t>(v, path, [&](int64_t n) { r->SetInt64(&msg, f, n); });
      case FieldDescriptor::CPPTYPE_UINT32:
        return SetInteger<uint32_t>(v, path, [&](uint32_t n) { r->SetUInt32(&msg, f, n); });
      case FieldDescriptor::CPPTYPE_UINT64:
        return SetInteger<uint64_t>(v, path, [&](uint64_t n) { r->SetUInt64(&msg, f, n); });
      case FieldDescriptor::CPPTYPE_DOUBLE:
      case FieldDescriptor::CPPTYPE_FLOAT: {
        auto d = AsDouble(v);
        if (!d) return Fail(path, d.error());
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) return r->SetDouble(&msg, f, *d);
        // The cast to float is undefined for a finite value beyond its range, such as 1e39.
        // Infinity and NaN have a float form and pass.
        if (std::isfinite(*d) && std::fabs(*d) > std::numeric_limits<float>::max())
          return Fail(path, "number out of range");
        return r->SetFloat(&msg, f, static_cast<float>(*d));
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        if (v.is_string()) {
          // A text is looked up only as a name, with its exact case; it is not tried as a number.
          const auto* ev = f->enum_type()->FindValueByName(v.get<std::string>());
          if (ev == nullptr) return Fail(path, "names no value of the enumeration");
          return r->SetEnumValue(&msg, f, ev->number());
        }
        auto n = AsInteger<int32_t>(v);
        if (!n) return Fail(path, n.error());
        // Enumerations in proto2 are closed, so an undeclared number is an error there; elsewhere
        // it is stored as it is.
        if (f->enum_type()->FindValueByNumber(*n) == nullptr &&
            f->file()->syntax() == google::protobuf::FileDescriptor::SYNTAX_PROTO2)
          return Fail(path, "names no value of the enumeration");
        return r->SetEnumValue(&msg, f, *n);
      }
    }
  }

  // Shares conversion and error reporting among the integer types; set is called only with a value
  // that fits T.
  template <class T, class Set>
  void SetInteger(const Map& v, const std::string& path, Set set) {
    auto n = AsInteger<T>(v);
    if (!n) return Fail(path, n.error());
    set(*n);
  }

  std::vector<std::string> errors_;
};

}  // namespace

base::Status Decode(const Map& map, Message& message) {
  // The root has no field path, so this error carries none.
  if (!map.is_object()) return base::Fail(base::Sprintf("expected a map, got %s", KindName(map)));
  Decoder decoder;
  decoder.DecodeMessage(map, message, "");
  auto& errors = decoder.errors();
  if (errors.empty()) return {};
  // Each entry starts with its quoted path, so sorting groups the errors by field and makes the
  // text independent of the map's key order.
  std::ranges::sort(errors);
  std::string text = base::Sprintf("%d error(s) decoding:\n", errors.size());
  for (const auto& e : errors) text += "\n* " + e;
  return base::Fail(text);
}

}  // namespace conf
