// Resource names of the data platform: parsing a record's name into its three
// identifiers and building a warehouse's name.
//
//   auto r = wukd::name::NewRecordName("warehouses/w1/projects/p1/records/r1");
//   if (!r) return std::unexpected(r.error().Wrap("..."));
//   wukd::name::WarehouseName(r->WarehouseId);  // "warehouses/w1"
//
// The identifiers are taken verbatim from the input (no trimming, no decoding,
// no emptiness check). Pure functions, safe from any thread; the pattern is
// compiled on first use (start-up calls recordNameRe() to do it early).
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "re2/re2.h"

namespace wukd::name {

struct RecordName {
  std::string WarehouseId;
  std::string ProjectId;
  std::string RecordId;
};

// Splits "warehouses/{warehouse}/projects/{project}/records/{record}". Each
// greedy group takes the longest text that still lets the rest match, so the
// record is what follows the last "/records/". Fails with "parse record name:
// no match found for given string".
base::Result<RecordName> NewRecordName(std::string_view record);

// The compiled record-name pattern.
const re2::RE2& recordNameRe();

// "warehouses/" followed by the identifier, unchanged.
std::string WarehouseName(std::string_view warehouseId);

}  // namespace wukd::name
