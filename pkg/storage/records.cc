/*
 * Turns paths into store keys by plain concatenation and converts record values to and from text.
 * The parts list is written by hand, which fixes its bytes and member order, while reading goes
 * through nlohmann::json and so accepts other layouts. The readers report bad text in their return
 * value, as an error or nullopt. Nothing is shared between calls.
 */
#include "pkg/storage/records.h"

#include <charconv>
#include <exception>
#include <nlohmann/json.hpp>

#include "lib/base/format.h"
#include "lib/base/hex.h"
#include "lib/base/utf8.h"

namespace wukd::storage {

// None of these key prefixes is the beginning of another, so starts_with is enough to tell record
// kinds apart. An empty path yields the bare prefix, which TouchesIndex and IndexOpsFor use to
// recognise state records.
std::string keyUploadState(std::string_view p) {
  return "STORE-KEY-UPLOAD-STATE-" + std::string(p);
}
std::string keyPercent(std::string_view p) { return "STORE-KEY-PERCENT-" + std::string(p); }
std::string keyUploadId(std::string_view p) { return "STORE-KEY-UPLOAD-ID-" + std::string(p); }
std::string keyUploadedSize(std::string_view p) {
  return "STORE-KEY-UPLOADED-SIZE-" + std::string(p);
}
std::string keyParts(std::string_view p) { return "STORE-KEY-PARTS-" + std::string(p); }
std::string keyFileSize(std::string_view p) { return "STORE-KEY-FILE-SIZE-" + std::string(p); }
std::string keyFileSha256(std::string_view p) { return "STORE-KEY-FILE-SHA256-" + std::string(p); }
std::string keyPartSize(std::string_view p) { return "STORE-KEY-PART-SIZE-" + std::string(p); }

namespace {

// Appends s with its quotes. ASCII bytes are handled one at a time; from 0x80 up, a whole UTF-8
// sequence is decoded and skipped at once.
void appendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            base::AppendHex(out, c, 2);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t rune;
    size_t n = base::DecodeRune(s, i, rune);
    // An undecodable byte is replaced singly and skipped alone, so the loop still advances: the
    // bytes FF C3 give two replacements.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      // Other sequences are copied raw, so an accented letter keeps its two bytes.
      out.append(seq);
    }
    i += n;
  }
  out.push_back('"');
}

}  // namespace

std::string EncodeParts(const completedParts& parts) {
  std::string out = "[";
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto& p = parts[i];
    if (i > 0) out.push_back(',');
    // Member names are literals that need no escaping; only the string values go through
    // appendJSONString. Empty strings are written too, so the members are the same for every part.
    out += "{\"PartNumber\":" + std::to_string(p.PartNumber);
    out += ",\"ETag\":";
    appendJSONString(out, p.ETag);
    out += ",\"ChecksumCRC32\":";
    appendJSONString(out, p.ChecksumCRC32);
    out += ",\"ChecksumCRC32C\":";
    appendJSONString(out, p.ChecksumCRC32C);
    out += ",\"ChecksumSHA1\":";
    appendJSONString(out, p.ChecksumSHA1);
    out += ",\"ChecksumSHA256\":";
    appendJSONString(out, p.ChecksumSHA256);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

base::Result<completedParts> ParseParts(std::string_view text) {
  // With exceptions off, a syntax error, empty text or trailing text comes back as a discarded
  // value.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail("parts: not JSON");
  completedParts out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return base::Fail("parts: not a list");
  try {
    for (const auto& item : doc) {
      // A null element still takes a place in the list, as a default part.
      if (item.is_null()) {
        out.emplace_back();
        continue;
      }
      if (!item.is_object()) return base::Fail("parts: element is not an object");
      completedPart p;
      // Returns false only for a value of the wrong type. A missing or null member counts as
      // success and leaves dst empty.
      auto text_member = [&](const char* name, std::string& dst) -> bool {
        auto it = item.find(name);
        if (it == item.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        dst = it->get<std::string>();
        return true;
      };
      if (auto it = item.find("PartNumber"); it != item.end() && !it->is_null()) {
        if (!it->is_number_integer()) return base::Fail("parts: PartNumber is not an integer");
        auto v = it->get<int64_t>();
        if (v < INT32_MIN || v > INT32_MAX) return base::Fail("parts: PartNumber out of range");
        p.PartNumber = static_cast<int>(v);
      }
      if (!text_member("ETag", p.ETag) || !text_member("ChecksumCRC32", p.ChecksumCRC32) ||
          !text_member("ChecksumCRC32C", p.ChecksumCRC32C) ||
          !text_member("ChecksumSHA1", p.ChecksumSHA1) ||
          !text_member("ChecksumSHA256", p.ChecksumSHA256)) {
        // One bad member refuses the whole list; the parts gathered so far are dropped with out.
        return base::Fail("parts: member is not a string");
      }
      out.push_back(std::move(p));
    }
  } catch (const std::exception& e) {
    return base::Fail(base::Sprintf("parts: %s", e.what()));
  }
  return out;
}

std::string PercentText(double percent) { return base::PlainFloatText(percent); }

std::optional<double> ParsePercent(std::string_view text) {
  // from_chars takes no leading plus, so one is removed here. "+-1" keeps its plus and fails,
  // where stripping it would have read as -1.
  if (text.starts_with("+") && !text.starts_with("+-")) text.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must use up the whole text: "12%" stops at the percent sign and is refused, and
  // "1e999" fails as out of range. The value is not held to 0..100.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::string SizeText(int64_t size) { return std::to_string(size); }

// Follows ParsePercent's rules for the plus sign and leftover text. Negative values pass, "0x10"
// stops at the x and is refused, and 9223372036854775808 is one too large for the type.
std::optional<int64_t> ParseSize(std::string_view text) {
  if (text.starts_with("+") && !text.starts_with("+-")) text.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace wukd::storage
