#include "pkg/storage/records.h"

#include <charconv>
#include <exception>
#include <nlohmann/json.hpp>

#include "lib/base/format.h"

namespace wukd::storage {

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

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values above U+10FFFF are not valid.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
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
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8Length(s, i);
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
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail("parts: not JSON");
  completedParts out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return base::Fail("parts: not a list");
  try {
    for (const auto& item : doc) {
      if (item.is_null()) {
        out.emplace_back();
        continue;
      }
      if (!item.is_object()) return base::Fail("parts: element is not an object");
      completedPart p;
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
  if (text.starts_with("+") && !text.starts_with("+-")) text.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::string SizeText(int64_t size) { return std::to_string(size); }

std::optional<int64_t> ParseSize(std::string_view text) {
  if (text.starts_with("+") && !text.starts_with("+-")) text.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace wukd::storage
