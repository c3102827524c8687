/*
 * Splits a listen name into host and port with one shared pattern.
 */
#include "internal/apiserver/net.h"

namespace wukd::apiserver {

const re2::RE2& tcpNameRe() {
  // Never deleted, so the reference stays valid even during static destruction.
  static const re2::RE2* re = [] {
    re2::RE2::Options opts;
    // Bytes, not UTF-8: any byte but a line feed matches ".".
    opts.set_encoding(re2::RE2::Options::EncodingLatin1);
    return new re2::RE2(R"(^tcp:\/\/(?P<addr>.*):(?P<port>.*)$)", opts);
  }();
  return *re;
}

base::Result<std::pair<std::string, std::string>> ParseTCPName(std::string_view name) {
  const re2::RE2& re = tcpNameRe();
  const auto& groups = re.NamedCapturingGroups();
  // Slot 0 is the whole match, 1 and 2 the named groups.
  re2::StringPiece match[3];
  if (!re.Match(re2::StringPiece(name.data(), name.size()), 0, name.size(), re2::RE2::UNANCHORED,
                match, 3)) {
    return base::Fail(base::Error("no match found for given string").Wrap("parse tcp name"));
  }
  auto group = [&](const char* n) { return std::string(match[groups.at(n)]); };
  return std::make_pair(group("addr"), group("port"));
}

}  // namespace wukd::apiserver
