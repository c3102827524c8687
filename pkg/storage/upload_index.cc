/*
 * Keeps the upload list's order in the keys themselves, so that a plain key walk gives newest
 * first. SortKey builds the ordered text used by both index keys and page tokens, and parseSortKey
 * reverses it for both. For a batch of record writes, IndexOpsFor works out the index changes from
 * the old records it reads and the new ones in the batch. It returns them and writes nothing
 * itself.
 */
#include "pkg/storage/upload_index.h"

#include <limits>
#include <map>
#include <set>

#include "lib/base/hex.h"
#include "pkg/storage/records.h"
#include "pkg/storage/upload_info.h"

namespace wukd::storage {
namespace {

// 64 bits take 16 hex digits. The fixed width makes text order equal number order and marks where
// the path begins.
constexpr int kTimeDigits = 16;

// Upper-case digits are refused, as the encoders write lower case.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<uint64_t> parseHex64(std::string_view text) {
  // The exact length also keeps the shifts below within 64 bits.
  if (text.size() != kTimeDigits) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    int d = hexValue(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

std::optional<std::string> hexDecode(std::string_view text) {
  // Empty text passes here and gives an empty string, which parseSortKey then refuses as too
  // short.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::optional<ListPosition> parseSortKey(std::string_view tail) {
  if (tail.size() < kTimeDigits) return std::nullopt;
  auto inverted = parseHex64(tail.substr(0, kTimeDigits));
  if (!inverted) return std::nullopt;
  uint64_t start = std::numeric_limits<uint64_t>::max() - *inverted;
  // A start must fit the signed type, so inverted values below 8000000000000000 are refused.
  if (start > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return ListPosition{static_cast<int64_t>(start), std::string(tail.substr(kTimeDigits))};
}

// The info record's start time; 0 when absent or unreadable.
int64_t startOf(const std::optional<std::string>& info) {
  if (!info) return 0;
  // Negative starts become 0, matching SortKey, so old and new positions are compared on the same
  // terms.
  return std::max<int64_t>(ParseUploadInfo(*info).startUnixNano, 0);
}

}  // namespace

std::string ListPosition::SortKey() const {
  std::string out;
  out.reserve(kTimeDigits + absPath.size());
  uint64_t start = startUnixNano > 0 ? static_cast<uint64_t>(startUnixNano) : 0;
  // Inverting puts later starts first: start 1 gives fffffffffffffffe, which sorts before
  // ffffffffffffffff, the value for no start time.
  base::AppendHex(out, std::numeric_limits<uint64_t>::max() - start, kTimeDigits);
  out += absPath;
  return out;
}

std::string keyNewestIndex(const ListPosition& at) {
  return std::string(kNewestIndexPrefix) + at.SortKey();
}

std::optional<ListPosition> ParseIndexKey(std::string_view key) {
  // The version key shares only "STORE-INDEX-" with this prefix, so it is not taken for an entry.
  if (!key.starts_with(kNewestIndexPrefix)) return std::nullopt;
  return parseSortKey(key.substr(kNewestIndexPrefix.size()));
}

std::string IndexAgeText(int64_t unixNano) { return SizeText(unixNano); }

std::optional<int64_t> ParseIndexAge(std::string_view text) { return ParseSize(text); }

std::string EncodePageToken(const ListPosition& at) { return base::HexEncode(at.SortKey()); }

// Checks form only: a well-formed token passes even if no upload has that position.
base::Result<ListPosition> DecodePageToken(std::string_view token) {
  auto invalid = [] {
    return std::unexpected(base::Error::Status(base::Code::kInvalidArgument, "invalid page_token"));
  };
  auto raw = hexDecode(token);
  if (!raw) return invalid();
  auto at = parseSortKey(*raw);
  if (!at) return invalid();
  return *at;
}

bool TouchesIndex(const Batch& batch) {
  const std::string infoPrefix = keyUploadInfo("");
  const std::string statePrefix = keyUploadState("");
  for (const auto& op : batch.ops()) {
    if (op.key.starts_with(infoPrefix)) return true;
    // Deleting a state record does not count, and IndexOpsFor ignores it as well.
    if (!op.is_delete && op.key.starts_with(statePrefix)) return true;
  }
  return false;
}

Batch IndexOpsFor(const Batch& batch,
                  const std::function<std::optional<std::string>(const std::string&)>& read,
                  int64_t nowUnixNano) {
  const std::string infoPrefix = keyUploadInfo("");
  const std::string statePrefix = keyUploadState("");
  Batch extra;
  // Each path's info record as the batch leaves it so far.
  std::map<std::string, std::optional<std::string>> info;
  // Collected first and handled after the loop, because an info record later in the same batch
  // makes the undated entry needless.
  std::set<std::string> stated;
  for (const auto& op : batch.ops()) {
    if (op.key.starts_with(infoPrefix)) {
      std::string path = op.key.substr(infoPrefix.size());
      auto it = info.find(path);
      // The store is read only for a path's first info operation. Later ones see the batch's own
      // effect, so a put followed by a delete removes the entry just added.
      if (it == info.end()) it = info.emplace(path, read(op.key)).first;
      const std::optional<std::string>& before = it->second;
      int64_t oldStart = startOf(before);
      if (op.is_delete) {
        extra.Delete(keyNewestIndex({oldStart, path}));
        // An entry made before the path had an info record.
        if (oldStart != 0) extra.Delete(keyNewestIndex({0, path}));
        it->second.reset();
        continue;
      }
      UploadInfoRecord now = ParseUploadInfo(op.value);
      int64_t start = std::max<int64_t>(now.startUnixNano, 0);
      // The start is part of the key, so moving it from 5 to 9 needs the entry at 5 deleted. With
      // an unchanged start, the put overwrites in place.
      if (before && oldStart != start) extra.Delete(keyNewestIndex({oldStart, path}));
      // A state record may have listed this path undated before its info record came.
      if (!before && start != 0) extra.Delete(keyNewestIndex({0, path}));
      // The end time wins, then the start, then the present: start 5 and end 9 give 9.
      int64_t age = now.endUnixNano > 0 ? now.endUnixNano : start > 0 ? start : nowUnixNano;
      extra.Put(keyNewestIndex({start, path}), IndexAgeText(age));
      it->second = op.value;
    } else if (!op.is_delete && op.key.starts_with(statePrefix)) {
      stated.insert(op.key.substr(statePrefix.size()));
    }
  }
  // A state record of a path that has no info record (written by an older
  // daemon, or by a bare state write): listed without a start time.
  for (const auto& path : stated) {
    // Also true for a path whose info record this batch deletes, so such a path gets no undated
    // entry.
    if (info.count(path)) continue;
    if (read(keyUploadInfo(path))) continue;
    std::string undated = keyNewestIndex({0, path});
    // An existing entry keeps its age; rewriting it would make the upload look new at each state
    // change.
    if (read(undated)) continue;
    extra.Put(undated, IndexAgeText(nowUnixNano));
  }
  return extra;
}

}  // namespace wukd::storage
