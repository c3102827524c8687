/*
 * Turns observations of an upload into text and writes it to standard output. Percent and byte
 * observations are clamped and reduced to the same three figures, then render builds the line and
 * frame decides whether and how it is shown. The first observation fixes the start from which a
 * missing rate is measured, so calls must come in time order. The caller passes the time in,
 * except in Update and UpdateBytes, which read the clock.
 */
#include "cmd/wukctl/progress_bar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace wukctl {

namespace {

// Everything of a terminal line besides the bar's cells at their widest
// ("Uploading [] 100.00%  1023.9 GiB / 1023.9 GiB  1023.9 MiB/s  left 99h59m"),
// plus one column so that the cursor never wraps.
constexpr int kTextColumns = 73;

}  // namespace

std::string HumanBytes(double bytes) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  if (!std::isfinite(bytes) || bytes < 0) bytes = 0;
  int unit = 0;
  // Step up while the value would print as 1024.0 or more.
  while (unit < 4 && (unit == 0 ? bytes >= 1024 : bytes >= 1023.95)) {
    bytes /= 1024;
    ++unit;
  }
  char buf[32];
  if (unit == 0) {
    std::snprintf(buf, sizeof buf, "%.0f %s", bytes, kUnits[unit]);
  } else {
    // TiB is the last unit, so larger values just grow, as in 3072.0 TiB.
    std::snprintf(buf, sizeof buf, "%.1f %s", bytes, kUnits[unit]);
  }
  return buf;
}

std::string HumanDuration(double seconds) {
  // Checked before lround, whose result for NaN or infinity is unspecified. render passes NAN for
  // an unknown time.
  if (!std::isfinite(seconds) || seconds < 0 || seconds >= 99.5 * 3600) return "--";
  // Rounding comes before the choice of format, so 59.6 prints as 1m00s and not as 60s.
  long s = std::lround(seconds);
  char buf[32];
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%lds", s);
  } else if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%ldm%02lds", s / 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ldh%02ldm", s / 3600, (s % 3600) / 60);
  }
  return buf;
}

int BarWidthFor(int columns) {
  if (columns <= 0) return 24;
  // 90 columns leave 17 cells; 80 would leave 7 and get the minimum of 10.
  return std::clamp(columns - kTextColumns, 10, 40);
}

// A negative total becomes 0, because the clamping of done to 0..total_ needs an upper bound that
// is not below the lower one.
ProgressBar::ProgressBar(std::string label, int64_t total_bytes, bool terminal, int bar_width)
    : label_(std::move(label)),
      total_(std::max<int64_t>(total_bytes, 0)),
      terminal_(terminal),
      width_(std::max(bar_width, 1)) {}

double ProgressBar::percentOf(int64_t done) const {
  if (total_ <= 0) return 0;
  return 100.0 * static_cast<double>(done) / static_cast<double>(total_);
}

std::string ProgressBar::Render(double percent, Clock::time_point now) {
  // std::clamp would let NaN through, so it is replaced first.
  percent = std::isfinite(percent) ? std::clamp(percent, 0.0, 100.0) : 0.0;
  return render(percent, static_cast<double>(total_) * percent / 100, 0, now);
}

std::string ProgressBar::RenderBytes(int64_t done, double rate, Clock::time_point now) {
  done = std::clamp<int64_t>(done, 0, total_);
  return render(percentOf(done), static_cast<double>(done), rate, now);
}

std::string ProgressBar::render(double percent, double done, double rate, Clock::time_point now) {
  if (!started_) {
    started_ = true;
    start_ = now;
    start_done_ = done;
  }
  double total = static_cast<double>(total_);
  // Without a usable rate from the sender, the average since the first observation is used: from
  // 20 bytes to 50 in 3 s is 10 bytes/s.
  if (!std::isfinite(rate) || rate <= 0) {
    double elapsed = std::chrono::duration<double>(now - start_).count();
    double moved = done - start_done_;
    rate = elapsed > 0 && moved > 0 ? moved / elapsed : 0;
  }
  // 100% means nothing is left even if no rate is known; otherwise no rate gives NAN, shown as
  // "--".
  double left = percent >= 100 ? 0 : rate > 0 ? (total - done) / rate : NAN;

  std::string out = label_;
  if (terminal_) {
    // Truncates, so the bar is not full early: 99.99% of 40 cells fills 39.
    int filled = std::clamp(static_cast<int>(percent / 100 * width_), 0, width_);
    out += " [";
    out.append(filled, '#');
    out.append(width_ - filled, '.');
    out += "]";
  }
  char buf[160];
  std::snprintf(buf, sizeof buf, " %6.2f%%  %s / %s  %s/s  left %s", percent,
                HumanBytes(done).c_str(), HumanBytes(total).c_str(),
                rate > 0 ? HumanBytes(rate).c_str() : "--", HumanDuration(left).c_str());
  out += buf;
  return out;
}

std::string ProgressBar::Frame(double percent, Clock::time_point now) {
  percent = std::isfinite(percent) ? std::clamp(percent, 0.0, 100.0) : 0.0;
  return frame(percent, static_cast<double>(total_) * percent / 100, 0, now);
}

std::string ProgressBar::FrameBytes(int64_t done, double rate, Clock::time_point now) {
  done = std::clamp<int64_t>(done, 0, total_);
  return frame(percentOf(done), static_cast<double>(done), rate, now);
}

std::string ProgressBar::frame(double percent, double done, double rate, Clock::time_point now) {
  // Rendered even when no line is due, so the first observation still sets the start of the
  // measurement.
  std::string text = render(percent, done, rate, now);
  // The escape sequence clears what a longer previous line left behind.
  if (terminal_) return "\r" + text + "\033[K";
  bool first_full = percent >= 100 && last_printed_ < 100;
  // A negative last_printed_ means no line was printed yet, so the first one does not wait.
  bool due = last_printed_ < 0 || now - last_plain_ >= plain_interval_;
  if (!first_full && !(due && percent != last_printed_)) return "";
  // Updated for printed lines only; suppressed observations do not push the next line back.
  last_plain_ = now;
  last_printed_ = percent;
  return text + "\n";
}

namespace {

void write(const std::string& frame) {
  if (frame.empty()) return;
  std::fputs(frame.c_str(), stdout);
  // A terminal frame has no newline, so without the flush it could sit in the buffer unseen.
  std::fflush(stdout);
}

}  // namespace

void ProgressBar::Update(double percent) { write(Frame(percent, Clock::now())); }

void ProgressBar::UpdateBytes(int64_t done, double rate) {
  write(FrameBytes(done, rate, Clock::now()));
}

void ProgressBar::Finish() {
  // Plain lines already end in a newline.
  if (!terminal_) return;
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

}  // namespace wukctl
