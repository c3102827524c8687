/*
 * Decides which repeated notices are let through and turns the held-back ones into summary lines.
 * Admit, on the callers' threads, opens an entry or raises a count under mu_; Run, on the
 * throttle's own thread, sleeps until the earliest interval with a count ends, and TakeDueLocked
 * makes the lines. Lines are collected under the lock and passed to write_ after it is released.
 */
#include "lib/http/log_throttle.h"

#include <algorithm>
#include <vector>

namespace http {
namespace {

// Rounds up and gives at least 1: 300 ms is (300 + 999) / 1000 = 1, 1200 ms is 2, and 0 ms is
// raised to 1.
int SecondsUp(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::max<std::int64_t>(1, (ms + 999) / 1000));
}

}  // namespace

std::string GroupedCount(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: in 35211 that is at i = 2,
    // with 3 left.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

LogThrottle::LogThrottle(std::function<void(std::string_view)> write, Options options)
    : write_(std::move(write)), options_(std::move(options)) {}

LogThrottle::~LogThrottle() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    wake_.notify_all();
  }
  // Joined without mu_, which Run must take again to see stop_ and return.
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mu_);
    lines = TakeDueLocked(Clock::now(), true);
  }
  for (const auto& line : lines) write_(line);
}

bool LogThrottle::Admit(std::string_view key, Summary summary) {
  Clock::time_point now = Clock::now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // An entry past its interval but with a count stays, so its pending summary isn't lost; notices
  // until then are added to it.
  if (it != entries_.end() && it->second.count == 0 &&
      now - it->second.start >= options_.interval) {
    entries_.erase(it);  // a quiet interval ended: this notice opens a new one
    it = entries_.end();
  }
  if (it == entries_.end()) {
    if (entries_.size() >= options_.max_keys) {
      std::erase_if(entries_, [&](const auto& e) {
        return e.second.count == 0 && now - e.second.start >= options_.interval;
      });
    }
    if (entries_.size() < options_.max_keys) {
      entries_.emplace(std::string(key), Entry{now, 0, std::move(summary)});
      return true;
    }
    it = entries_.end();
  }
  Entry& e = it != entries_.end() ? it->second : overflow_;
  // Only the first counted notice sets a new deadline, so later ones needn't wake the thread.
  if (e.count++ == 0) {
    if (&e == &overflow_) e.start = now;
    if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { Run(); });
    wake_.notify_all();
  }
  return false;
}

void LogThrottle::Flush() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    lines = TakeDueLocked(Clock::now(), false);
  }
  for (const auto& line : lines) write_(line);
}

std::vector<std::string> LogThrottle::TakeDueLocked(Clock::time_point now, bool all) {
  std::vector<std::string> lines;
  auto line_of = [&](Entry& e, const Summary& summary) {
    // With `all` an interval may be cut short, so the time elapsed is reported, up to the
    // interval.
    int seconds = SecondsUp(all ? std::min<Clock::duration>(now - e.start, options_.interval)
                                : options_.interval);
    std::string count = GroupedCount(e.count);
    lines.push_back(summary ? summary(count, seconds)
                            : count + " more notices left out in the last " +
                                  std::to_string(seconds) + " s");
  };
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    if (!all && now - e.start < options_.interval) {
      ++it;
      continue;
    }
    if (e.count > 0) line_of(e, e.summary);
    it = entries_.erase(it);
  }
  if (overflow_.count > 0 && (all || now - overflow_.start >= options_.interval)) {
    line_of(overflow_, options_.overflow);
    overflow_.count = 0;
  }
  return lines;
}

void LogThrottle::Run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    auto next = Clock::time_point::max();
    for (const auto& [key, e] : entries_) {
      if (e.count > 0) next = std::min(next, e.start + options_.interval);
    }
    if (overflow_.count > 0) next = std::min(next, overflow_.start + options_.interval);
    if (next == Clock::time_point::max()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, next);
    }
    if (stop_) break;
    std::vector<std::string> lines = TakeDueLocked(Clock::now(), false);
    if (lines.empty()) continue;
    // Admit can go on while lines are written. A stop or new count arriving meanwhile is seen when
    // the loop reads the state again.
    lock.unlock();
    for (const auto& line : lines) write_(line);
    lock.lock();
  }
}

}  // namespace http
