// Test helper: while alive, the standard logger's entries (level and message,
// fields dropped) are kept in memory instead of being written out. Debug
// level is on while capturing. Thread-safe; one capture at a time.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/log/log.h"

namespace wukd::testing {

class LogCapture {
 public:
  struct Line {
    logging::Level level;
    std::string message;
  };

  LogCapture() : state_(std::make_shared<State>()) {
    auto& l = logging::StandardLogger();
    old_level_ = l.GetLevel();
    l.SetLevel(logging::Level::kDebug);
    l.SetFormatter(std::make_unique<Fmt>(state_));
    l.SetOutput(std::make_shared<Sink>());
  }
  ~LogCapture() {
    auto& l = logging::StandardLogger();
    l.SetLevel(old_level_);
    l.SetFormatter(std::make_unique<Fmt>(nullptr));
  }

  std::vector<Line> Lines() const {
    std::lock_guard lock(state_->mu);
    return state_->lines;
  }
  // Messages at `level`, in order.
  std::vector<std::string> Messages(logging::Level level) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }
  bool Has(logging::Level level, std::string_view message) const {
    auto m = Messages(level);
    return std::find(m.begin(), m.end(), message) != m.end();
  }
  // Whether any message at any level contains `part`.
  bool Contains(std::string_view part) const {
    for (const auto& l : Lines()) {
      if (l.message.find(part) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard lock(state_->mu);
    state_->lines.clear();
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<Line> lines;
  };
  class Fmt : public logging::Formatter {
   public:
    explicit Fmt(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void Format(const logging::Record& r, const logging::Writer&, std::string& out) override {
      if (!s_) {
        out.append(r.message).push_back('\n');
        return;
      }
      std::lock_guard lock(s_->mu);
      s_->lines.push_back({r.level, std::string(r.message)});
    }

   private:
    std::shared_ptr<State> s_;
  };
  class Sink : public logging::Writer {
   public:
    base::Status Write(std::string_view) override { return {}; }
  };

  std::shared_ptr<State> state_;
  logging::Level old_level_;
};

}  // namespace wukd::testing
