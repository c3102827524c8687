/*
 * Checks that record names split into three identifiers, that near misses are refused with a fixed
 * error text, and that the warehouse name is built by plain prefixing. The split cases are
 * table-driven and pin down greedy matching and byte-for-byte copying.
 */
#include "x/name/record.h"

#include <gtest/gtest.h>

#include <string>

namespace wukd::name {
namespace {

using namespace std::string_literals;

// Holds std::string rather than char pointers so that the case with an embedded NUL keeps its full
// length.
struct Split {
  std::string input;
  std::string warehouse, project, record;
};

// In the second case the warehouse group runs to the last "/projects/" that still has a
// "/records/" after it, which leaves "d" and "e" for the other two. Empty identifiers are accepted
// as well.
TEST(NewRecordName, Splits) {
  const Split cases[] = {
      {"warehouses/w1/projects/p1/records/r1", "w1", "p1", "r1"},
      {"warehouses/a/projects/b/records/c/projects/d/records/e", "a/projects/b/records/c", "d",
       "e"},
      {"warehouses//projects//records/", "", "", ""},
      {"warehouses/w/projects/p/records/", "w", "p", ""},
      // The project ends at the last "/records/"; the record takes the rest.
      {"warehouses/w/projects/p/records/r/records/s", "w", "p/records/r", "s"},
      // Taken verbatim: blanks, percent escapes, case and non-UTF-8 bytes.
      {"warehouses/ w /projects/p%2F1/records/R1 ", " w ", "p%2F1", "R1 "},
      {"warehouses/\xff\xfe/projects/\xe4\xb8\xad/records/r\t1", "\xff\xfe", "\xe4\xb8\xad",
       "r\t1"},
      {"warehouses/w\0x/projects/p/records/r"s, "w\0x"s, "p", "r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = NewRecordName(c.input);
    // Stops here on failure, since the lines below dereference the result.
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->WarehouseId, c.warehouse);
    EXPECT_EQ(r->ProjectId, c.project);
    EXPECT_EQ(r->RecordId, c.record);
  }
}

// Matching is case-sensitive and anchored at both ends, and the segments must come in order:
// records before projects fails.
TEST(NewRecordName, RejectsNonMatching) {
  const std::string cases[] = {
      "",
      "/warehouses/w1/projects/p1/records/r1",
      "Warehouses/w1/projects/p1/records/r1",
      "warehouses/w1/Projects/p1/records/r1",
      "warehouses/w1/projects/p1/RECORDS/r1",
      "warehouses/w1/projects/p1",
      "warehouses/w1/records/r1/projects/p1",
      "warehouses/w1/projects/p1/records",
      " warehouses/w1/projects/p1/records/r1",
      // A line feed anywhere, including the very end ("$" is the end of the
      // text, not the end of a line).
      "warehouses/w1/projects/p1/records/r1\n",
      "warehouses/w\n1/projects/p1/records/r1",
      "warehouses/w1/projects/p1\n/records/r1",
      "\nwarehouses/w1/projects/p1/records/r1",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    auto r = NewRecordName(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "parse record name: no match found for given string");
  }
}

TEST(RecordNameRe, IsTheFixedPattern) {
  EXPECT_TRUE(recordNameRe().ok());
  EXPECT_EQ(
      recordNameRe().pattern(),
      R"(^warehouses\/(?P<warehouse>.*)\/projects\/(?P<project>.*)\/records\/(?P<record>.*)$)");
  // The same address twice shows that the pattern is compiled once and then shared.
  EXPECT_EQ(&recordNameRe(), &recordNameRe());
}

TEST(WarehouseName, Formats) {
  EXPECT_EQ(WarehouseName("w1"), "warehouses/w1");
  EXPECT_EQ(WarehouseName(""), "warehouses/");
  // The identifier is an argument, not the format, so its "%s" comes through untouched.
  EXPECT_EQ(WarehouseName("a/b %s"), "warehouses/a/b %s");
}

}  // namespace
}  // namespace wukd::name
