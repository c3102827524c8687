/*
 * Swaps the standard logger's threshold, formatter and output for the life of one object and
 * answers queries about what was logged meanwhile. The formatter copies each record it is given
 * into a State it shares with the capture, under that State's mutex. The queries build on one
 * another, from Lines through At to Messages and Has, and work on copies, so the lock is not held
 * while they search.
 */
#include "lib/testutil/log_capture.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace testutil {

struct LogCapture::State {
  std::mutex mu;
  std::vector<Line> lines;  // guarded by mu
};

namespace {

// Keeps each entry; writes only fatal and panic ones, in the "|" form.
class CaptureFormatter : public logging::Formatter {
 public:
  explicit CaptureFormatter(std::shared_ptr<LogCapture::State> state) : state_(std::move(state)) {}
  void Format(const logging::Record& r, const logging::Writer&, std::string& out) override {
    {
      std::lock_guard lock(state_->mu);
      state_->lines.push_back({r.level, std::string(r.message), r.fields});
    }
    // Lower levels are the more severe ones, so fatal and panic go on from here. For the rest out
    // stays untouched, and StderrWriter skips an empty line.
    if (r.level > logging::Level::kFatal) return;
    out.append(logging::LevelName(r.level)).append("|").append(r.message);
    for (const auto& [k, v] : r.fields) out.append("|").append(k).append("=").append(v);
    out.push_back('\n');
  }

 private:
  std::shared_ptr<LogCapture::State> state_;
};

class StderrWriter : public logging::Writer {
 public:
  base::Status Write(std::string_view line) override {
    // Unbuffered, so the text is out before a fatal entry ends the process. The ! consumes the
    // result, as a bare void cast does not silence warn_unused_result.
    if (!line.empty()) (void)!::write(2, line.data(), line.size());
    return {};
  }
};

}  // namespace

LogCapture::LogCapture(logging::Level threshold) : state_(std::make_shared<State>()) {
  auto& logger = logging::StandardLogger();
  old_level_ = logger.GetLevel();
  logger.SetLevel(threshold);
  // The formatter holds its own reference, so the state lives as long as either side needs it.
  old_formatter_ = logger.SetFormatter(std::make_unique<CaptureFormatter>(state_));
  old_output_ = logger.SetOutput(std::make_shared<StderrWriter>());
}

LogCapture::~LogCapture() {
  auto& logger = logging::StandardLogger();
  logger.SetOutput(std::move(old_output_));
  logger.SetFormatter(std::move(old_formatter_));
  logger.SetLevel(old_level_);
}

std::vector<LogCapture::Line> LogCapture::Lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

std::vector<LogCapture::Line> LogCapture::At(logging::Level level) const {
  std::vector<Line> out;
  // Lines returns a copy that lives until the loop ends, so moving out of it leaves the kept
  // entries intact.
  for (Line& l : Lines()) {
    if (l.level == level) out.push_back(std::move(l));
  }
  return out;
}

std::vector<std::string> LogCapture::Messages(logging::Level level) const {
  std::vector<std::string> out;
  for (Line& l : At(level)) out.push_back(std::move(l.message));
  return out;
}

std::vector<std::string> LogCapture::Texts() const {
  std::vector<std::string> out;
  for (const Line& l : Lines())
    out.push_back(std::string(logging::LevelName(l.level)) + " " + l.message);
  return out;
}

bool LogCapture::Has(logging::Level level, std::string_view message) const {
  auto m = Messages(level);
  return std::find(m.begin(), m.end(), message) != m.end();
}

bool LogCapture::Contains(std::string_view part) const {
  for (const Line& l : Lines()) {
    if (l.message.find(part) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::Clear() {
  std::lock_guard lock(state_->mu);
  state_->lines.clear();
}

}  // namespace testutil
