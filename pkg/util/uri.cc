#include "pkg/util/uri.h"

namespace wukd::util {

const re2::RE2& uriRe() {
  static const re2::RE2* re = [] {
    // Latin-1 so that any byte but a line feed is a character for ".": keys
    // are byte strings and need not be valid UTF-8.
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    return new re2::RE2(R"re(^storage://(?P<bucket>\w*)\/(?P<key>.*)$)re", options);
  }();
  return *re;
}

base::Result<URI> ParseURI(std::string_view uri) {
  const re2::RE2& re = uriRe();
  const auto& groups = re.NamedCapturingGroups();
  re2::StringPiece match[3];
  if (!re.Match(re2::StringPiece(uri.data(), uri.size()), 0, uri.size(), re2::RE2::UNANCHORED,
                match, 3)) {
    return base::Fail(base::Error("no match found for given string").Wrap("parse storage uri"));
  }
  auto group = [&](const char* name) {
    const re2::StringPiece& m = match[groups.at(name)];
    return std::string(m.data(), m.size());
  };
  return URI{group("bucket"), group("key")};
}

}  // namespace wukd::util
