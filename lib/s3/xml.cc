#include "lib/s3/xml.h"

#include <cstdint>

namespace s3 {
namespace {

bool NameEnd(char c) {
  return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x110000) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) {
      out.push_back(s[i]);
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp")
      out.push_back('&');
    else if (ent == "lt")
      out.push_back('<');
    else if (ent == "gt")
      out.push_back('>');
    else if (ent == "quot")
      out.push_back('"');
    else if (ent == "apos")
      out.push_back('\'');
    else if (ent.size() > 1 && ent[0] == '#') {
      bool hex = ent[1] == 'x' || ent[1] == 'X';
      uint32_t cp = 0;
      bool ok = ent.size() > (hex ? 2u : 1u);
      for (char c : ent.substr(hex ? 2 : 1)) {
        int d = (c >= '0' && c <= '9')        ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        if (d < 0 || cp > 0x10FFFF) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      }
      if (!ok) {
        out.push_back(s[i]);
        continue;
      }
      AppendUtf8(out, cp);
    } else {
      out.push_back(s[i]);
      continue;
    }
    i = semi;
  }
  return out;
}

// Position just after the "<" of the next start tag whose local name is
// `name`, and whether it is self-closing; npos when none.
size_t FindStart(std::string_view doc, std::string_view name, size_t from, bool& self_closing,
                 size_t& content) {
  for (size_t lt = doc.find('<', from); lt != std::string_view::npos; lt = doc.find('<', lt + 1)) {
    size_t p = lt + 1;
    if (p < doc.size() && (doc[p] == '/' || doc[p] == '?' || doc[p] == '!')) continue;
    size_t end = p;
    while (end < doc.size() && !NameEnd(doc[end])) ++end;
    std::string_view tag = doc.substr(p, end - p);
    if (size_t colon = tag.find(':'); colon != std::string_view::npos) tag = tag.substr(colon + 1);
    if (tag != name) continue;
    size_t gt = doc.find('>', end);
    if (gt == std::string_view::npos) return std::string_view::npos;
    self_closing = doc[gt - 1] == '/';
    content = gt + 1;
    return p;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> XmlValue(std::string_view doc, std::string_view name) {
  bool self_closing = false;
  size_t content = 0;
  size_t start = FindStart(doc, name, 0, self_closing, content);
  if (start == std::string_view::npos) return std::nullopt;
  if (self_closing) return std::string();
  // The closing tag may carry the same namespace prefix as the opening one.
  for (size_t lt = doc.find("</", content); lt != std::string_view::npos;
       lt = doc.find("</", lt + 2)) {
    size_t gt = doc.find('>', lt);
    if (gt == std::string_view::npos) break;
    std::string_view tag = doc.substr(lt + 2, gt - lt - 2);
    if (size_t colon = tag.find(':'); colon != std::string_view::npos) tag = tag.substr(colon + 1);
    if (tag == name) return Unescape(doc.substr(content, lt - content));
  }
  return std::nullopt;
}

std::string XmlRootName(std::string_view doc) {
  size_t i = 0;
  while (true) {
    while (i < doc.size() && (doc[i] == ' ' || doc[i] == '\t' || doc[i] == '\r' || doc[i] == '\n'))
      ++i;
    if (i >= doc.size() || doc[i] != '<') return "";
    if (i + 1 < doc.size() && (doc[i + 1] == '?' || doc[i + 1] == '!')) {
      size_t gt = doc.find('>', i);
      if (gt == std::string_view::npos) return "";
      i = gt + 1;
      continue;
    }
    size_t end = i + 1;
    while (end < doc.size() && !NameEnd(doc[end])) ++end;
    std::string_view tag = doc.substr(i + 1, end - i - 1);
    if (size_t colon = tag.find(':'); colon != std::string_view::npos) tag = tag.substr(colon + 1);
    return std::string(tag);
  }
}

}  // namespace s3
