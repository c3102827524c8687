#include "x/name/record.h"

#include "lib/base/format.h"

namespace wukd::name {

const re2::RE2& recordNameRe() {
  static const re2::RE2* re = [] {
    // Latin-1 so that any byte but a line feed is a character for ".": names
    // are byte strings and need not be valid UTF-8.
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    return new re2::RE2(
        R"re(^warehouses\/(?P<warehouse>.*)\/projects\/(?P<project>.*)\/records\/(?P<record>.*)$)re",
        options);
  }();
  return *re;
}

base::Result<RecordName> NewRecordName(std::string_view record) {
  const re2::RE2& re = recordNameRe();
  const auto& groups = re.NamedCapturingGroups();
  re2::StringPiece match[4];
  if (!re.Match(re2::StringPiece(record.data(), record.size()), 0, record.size(),
                re2::RE2::UNANCHORED, match, 4)) {
    return base::Fail(base::Error("no match found for given string").Wrap("parse record name"));
  }
  auto group = [&](const char* name) {
    const re2::StringPiece& m = match[groups.at(name)];
    return std::string(m.data(), m.size());
  };
  return RecordName{group("warehouse"), group("project"), group("record")};
}

std::string WarehouseName(std::string_view warehouseId) {
  return base::Sprintf("warehouses/%s", warehouseId);
}

}  // namespace wukd::name
