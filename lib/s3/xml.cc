#include "lib/s3/xml.h"

#include <expat.h>

#include <climits>
#include <memory>
#include <vector>

namespace s3 {
namespace {

// The parser reports "namespace-URI|local" for names in a namespace.
constexpr char kNamespaceSeparator = '|';

std::string_view LocalName(const XML_Char* name) {
  std::string_view n(name);
  if (size_t sep = n.rfind(kNamespaceSeparator); sep != std::string_view::npos) {
    n.remove_prefix(sep + 1);
  }
  return n;
}

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    if (slash != 0) parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

struct ParserDeleter {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using Parser = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter>;

Parser NewParser() { return Parser(XML_ParserCreateNS(nullptr, kNamespaceSeparator)); }

// Parses the whole document unless a handler stops the parser first.
void Run(XML_Parser parser, std::string_view doc) {
  if (doc.size() > static_cast<size_t>(INT_MAX)) return;
  XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE);
}

// Walks the elements, tracking how much of the current element's path
// matches the path asked for, and collects the text of the first match.
struct PathSearch {
  XML_Parser parser = nullptr;
  std::vector<std::string_view> want;
  size_t depth = 0;    // of the current element; the root is 1
  size_t matched = 0;  // leading levels of the current path equal to want's
  bool inside = false;
  bool found = false;
  std::string text;

  static void Start(void* user, const XML_Char* name, const XML_Char**) {
    auto& s = *static_cast<PathSearch*>(user);
    ++s.depth;
    if (s.inside || s.matched + 1 != s.depth || s.matched == s.want.size()) return;
    if (LocalName(name) != s.want[s.matched]) return;
    s.matched = s.depth;
    if (s.matched == s.want.size()) s.inside = true;
  }
  static void End(void* user, const XML_Char*) {
    auto& s = *static_cast<PathSearch*>(user);
    if (s.inside && s.depth == s.want.size()) {
      s.found = true;
      XML_StopParser(s.parser, XML_FALSE);
      return;
    }
    if (s.matched == s.depth) --s.matched;
    --s.depth;
  }
  static void Text(void* user, const XML_Char* data, int len) {
    auto& s = *static_cast<PathSearch*>(user);
    if (s.inside) s.text.append(data, static_cast<size_t>(len));
  }
};

struct RootSearch {
  XML_Parser parser = nullptr;
  std::string name;

  static void Start(void* user, const XML_Char* name, const XML_Char**) {
    auto& s = *static_cast<RootSearch*>(user);
    s.name = LocalName(name);
    XML_StopParser(s.parser, XML_FALSE);
  }
};

}  // namespace

std::optional<std::string> XmlValue(std::string_view doc, std::string_view path) {
  PathSearch search;
  search.want = SplitPath(path);
  if (search.want.empty()) return std::nullopt;
  Parser parser = NewParser();
  if (!parser) return std::nullopt;
  search.parser = parser.get();
  XML_SetUserData(parser.get(), &search);
  XML_SetElementHandler(parser.get(), &PathSearch::Start, &PathSearch::End);
  XML_SetCharacterDataHandler(parser.get(), &PathSearch::Text);
  Run(parser.get(), doc);
  if (!search.found) return std::nullopt;
  return std::move(search.text);
}

std::string XmlRootName(std::string_view doc) {
  RootSearch search;
  Parser parser = NewParser();
  if (!parser) return "";
  search.parser = parser.get();
  XML_SetUserData(parser.get(), &search);
  XML_SetStartElementHandler(parser.get(), &RootSearch::Start);
  Run(parser.get(), doc);
  return search.name;
}

}  // namespace s3
