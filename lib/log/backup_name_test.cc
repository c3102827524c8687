/*
 * Checks backup names in both directions: exact names built from known UTC times, a round trip
 * through the text form, and names or texts that must yield no time. The expected times come from
 * At, which uses calendar arithmetic and not the code under test.
 */
#include "lib/log/backup_name.h"

#include <gtest/gtest.h>

#include <chrono>

namespace logging {
namespace {

using namespace std::chrono;

system_clock::time_point At(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
         milliseconds(ms);
}

TEST(BackupNameTest, FormatInUtc) {
  auto t = At(2023, 4, 11, 3, 27, 24, 123) + microseconds(999);  // milliseconds truncate
  EXPECT_EQ(BackupName("/home/u/.wuk/logs/wuk.log", t),
            "/home/u/.wuk/logs/wuk-2023-04-11T03-27-24.123.log");
  EXPECT_EQ(BackupName(".wuk/logs/wuk.log", At(2024, 1, 2, 13, 4, 5, 7)),
            ".wuk/logs/wuk-2024-01-02T13-04-05.007.log");
  // A bare file name must not gain a "./" in front.
  EXPECT_EQ(BackupName("wuk.log", At(2024, 1, 2, 13, 4, 5, 0)), "wuk-2024-01-02T13-04-05.000.log");
  // Without an extension the name ends with the time.
  EXPECT_EQ(BackupName("/var/log/app", At(2024, 1, 2, 13, 4, 5, 0)),
            "/var/log/app-2024-01-02T13-04-05.000");
}

TEST(BackupNameTest, ParseRoundTrip) {
  // Whole milliseconds only: anything finer would be lost in the text and the equality would fail.
  auto t = At(2023, 12, 31, 23, 59, 59, 999);
  auto back = ParseBackupTime(BackupTimeText(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
}

// Several entries have the right length and separators, so that only a later check can refuse
// them: "+023" reaches the digit test, month 13 the calendar test.
TEST(BackupNameTest, ParseRejectsOtherForms) {
  const char* bad[] = {
      "latest",
      "",
      "2023-04-11T03-27-24",       // no milliseconds
      "2023-04-11T03-27-24.12",    // two digits
      "2023-04-11T03-27-24.1234",  // four digits
      "2023-04-11T03:27:24.123",   // colons
      "2023-13-11T03-27-24.123",   // month 13
      "2023-02-29T03-27-24.123",   // not a leap year
      "2023-04-11T24-00-00.000",   // hour 24
      "2023-04-11T03-60-00.000",
      "2023-04-11T03-27-60.000",
      "2023-04-11 03-27-24.123",
      "+023-04-11T03-27-24.123",
  };
  for (const char* s : bad) EXPECT_FALSE(ParseBackupTime(s).has_value()) << s;
  // The leap-year partner of the 2023-02-29 case above.
  EXPECT_TRUE(ParseBackupTime("2024-02-29T00-00-00.000").has_value());
}

TEST(BackupNameTest, TimeFromName) {
  EXPECT_EQ(TimeFromBackupName("wuk-2023-04-11T03-27-24.123.log", "wuk-", ".log"),
            At(2023, 4, 11, 3, 27, 24, 123));
  EXPECT_EQ(TimeFromBackupName("wuk-2023-04-11T03-27-24.123.log.gz", "wuk-", ".log.gz"),
            At(2023, 4, 11, 3, 27, 24, 123));
  // Prefix and extension match here, so the refusal comes from parsing "latest".
  EXPECT_FALSE(TimeFromBackupName("wuk-latest.log", "wuk-", ".log"));
  // The live log itself is no backup: 7 characters, while prefix and extension need 8.
  EXPECT_FALSE(TimeFromBackupName("wuk.log", "wuk-", ".log"));
  EXPECT_FALSE(TimeFromBackupName("app-2023-04-11T03-27-24.123.log", "wuk-", ".log"));
  EXPECT_FALSE(TimeFromBackupName("wuk-2023-04-11T03-27-24.123.txt", "wuk-", ".log"));
}

}  // namespace
}  // namespace logging
