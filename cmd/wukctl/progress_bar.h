// Renders an upload's progress for a person: a bar redrawn in place on a
// terminal, plain lines at an interval otherwise. Used from wukctl's one
// thread.
//
//   ProgressBar bar("Uploading", size, isatty(1), BarWidthFor(columns));
//   bar.UpdateBytes(sent, rate);   // after every poll (or bar.Update(percent))
//   bar.Finish();
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace wukctl {

// "512 B", "1.5 KiB", "64.0 MiB" (binary units, one decimal above bytes).
std::string HumanBytes(double bytes);
// "3s", "1m05s", "2h03m"; "--" when unknown (negative, not finite or beyond
// 99 hours).
std::string HumanDuration(double seconds);

class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;

  // total_bytes: the file's size; terminal: draw in place with "\r";
  // bar_width: the number of cells of the bar on a terminal.
  ProgressBar(std::string label, int64_t total_bytes, bool terminal, int bar_width = 24);

  // The bar for one observation at `now` (percent 0..100, clamped): label,
  // bar (terminal only), percentage, bytes done of total, rate and time left.
  // The rate is measured from the first observation on, so an upload that
  // resumes at 50% is not credited with the first half.
  std::string Render(double percent, Clock::time_point now);

  // The same for an observation in bytes: `done` bytes of the total have
  // reached the store, `rate` is the sender's own figure in bytes per
  // second (<= 0 when it has none: then it is measured as above).
  std::string RenderBytes(int64_t done, double rate, Clock::time_point now);

  // What to write to standard output for this observation: on a terminal
  // "\r" + the bar + erase-to-end-of-line; otherwise a line when the
  // percentage changed and `plain_interval` has passed since the last line,
  // and always the first time 100% is seen; "" when nothing is due.
  std::string Frame(double percent, Clock::time_point now);
  std::string FrameBytes(int64_t done, double rate, Clock::time_point now);

  // Write Frame(percent, now()) or FrameBytes(done, rate, now()) to
  // standard output.
  void Update(double percent);
  void UpdateBytes(int64_t done, double rate);
  // Ends the bar's line on a terminal.
  void Finish();

  void set_plain_interval(std::chrono::milliseconds d) { plain_interval_ = d; }

 private:
  // percent: 0..100; done: bytes of the total.
  std::string render(double percent, double done, double rate, Clock::time_point now);
  std::string frame(double percent, double done, double rate, Clock::time_point now);
  double percentOf(int64_t done) const;

  std::string label_;
  int64_t total_;
  bool terminal_;
  int width_;
  bool started_ = false;
  double start_done_ = 0;
  Clock::time_point start_;
  Clock::time_point last_plain_;
  std::chrono::milliseconds plain_interval_{std::chrono::seconds(2)};
  double last_printed_ = -1;
};

// The bar width that fits a terminal of `columns` columns beside the text
// (between 10 and 40 cells); 24 when the width is unknown (0).
int BarWidthFor(int columns);

}  // namespace wukctl
