// The upload list's index: one key per upload whose order is the list's
// order, newest start first (those without a start time last, by path), so
// that a page of the list is a seek and a short walk instead of a pass over
// every record of the store.
//
//   "STORE-INDEX-NEWEST-" + 16 hex digits of (2^64-1 - start ns) + path
//       -> the upload's age in ns since the epoch: its end time once it
//          ended, else its start time (else when the index first saw it)
//
// The store keeps the index itself: DB::Write adds the index's puts and
// deletes to every batch that writes or deletes an info record (and notes a
// state record of a path that has none), and DB::Open builds the index once
// for a store written before it existed. Callers never write index keys.
//
//   ListPosition at = PositionOf(start, path);
//   std::string token = EncodePageToken(at);      // opaque, printable
//   auto back = DecodePageToken(token);           // error when not ours
//   for each entry after `at`: ParseIndexKey(key) -> {start, path}
//
// An index entry counts only while it agrees with the path's info record
// (same start, or no info record and no start): readers skip the others,
// which a write that failed half way, or an older daemon, may leave.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "pkg/storage/leveldb.h"

namespace wukd::storage {

// What every index key begins with.
inline constexpr std::string_view kNewestIndexPrefix = "STORE-INDEX-NEWEST-";
// Present once the index covers every record of the store; its value is the
// index's version.
inline constexpr std::string_view kNewestIndexVersionKey = "STORE-INDEX-VERSION";

// A place in the list's order: earlier places are newer uploads.
struct ListPosition {
  int64_t startUnixNano = 0;  // 0: no start time known
  std::string absPath;

  // The index key's tail: fixed-width inverted time, then the path.
  std::string SortKey() const;
  bool operator<(const ListPosition& o) const { return SortKey() < o.SortKey(); }
  bool operator==(const ListPosition&) const = default;
};

std::string keyNewestIndex(const ListPosition& at);
// nullopt when `key` is no index key.
std::optional<ListPosition> ParseIndexKey(std::string_view key);

// The age value of an index entry, and back (nullopt when not a number).
std::string IndexAgeText(int64_t unixNano);
std::optional<int64_t> ParseIndexAge(std::string_view text);

std::string EncodePageToken(const ListPosition& at);
// Fails (code InvalidArgument) on a text EncodePageToken did not make.
base::Result<ListPosition> DecodePageToken(std::string_view token);

// The index's share of a batch: the puts and deletes that keep the index in
// step with the info and state records `batch` writes, given a read of the
// store as it is before the batch (nullopt: absent). `nowUnixNano` dates an
// entry of a path with no start time.
Batch IndexOpsFor(const Batch& batch,
                  const std::function<std::optional<std::string>(const std::string&)>& read,
                  int64_t nowUnixNano);
// Whether a batch holds a record the index follows (IndexOpsFor has work).
bool TouchesIndex(const Batch& batch);

}  // namespace wukd::storage
