// Test helper: while a LogCapture lives, the standard logger's entries are
// kept in memory (level, message, fields) instead of being written out, with
// the threshold at `threshold` (debug unless given). Fatal and panic entries
// are kept and also written to standard error as "fatal|MESSAGE|k=v|k=v", so
// that a death test can match the line of the child that ends. When the
// capture ends, the logger gets back the threshold, form and output it had.
//
//   testutil::LogCapture logs;
//   RunTheCode();
//   EXPECT_TRUE(logs.Has(logging::Level::kError, "open failed"));
//
// One capture at a time. The readers are safe from any thread, also while
// other threads log.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/log/log.h"

namespace testutil {

class LogCapture {
 public:
  struct Line {
    logging::Level level;
    std::string message;
    logging::Fields fields;
  };

  explicit LogCapture(logging::Level threshold = logging::Level::kDebug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every entry so far, in order.
  std::vector<Line> Lines() const;
  // The entries at one level, in order.
  std::vector<Line> At(logging::Level level) const;
  // The messages at one level, in order.
  std::vector<std::string> Messages(logging::Level level) const;
  // Every entry as "level message" ("error open failed"), in order.
  std::vector<std::string> Texts() const;
  // Whether an entry at `level` has exactly `message`.
  bool Has(logging::Level level, std::string_view message) const;
  // Whether any message at any level contains `part`.
  bool Contains(std::string_view part) const;
  void Clear();

  // The kept entries, shared with the formatter the logger holds.
  struct State;

 private:
  std::shared_ptr<State> state_;
  logging::Level old_level_;
  std::shared_ptr<logging::Writer> old_output_;
  std::unique_ptr<logging::Formatter> old_formatter_;
};

}  // namespace testutil
