// Keeps a notice that repeats (a refused request, a failed accept) from
// flooding a log. Each notice has a key: its source and reason ("uid 1005",
// "127.0.0.1 Host"). The first notice of a key is written and opens an
// interval; further notices of that key within the interval are only
// counted, and when the interval ends one summary line tells how many there
// were ("Refused 35,211 more requests from uid 1005 in the last 10 s"). The
// next notice after that opens a new interval. So a key writes at most two
// lines an interval, and at most `max_keys` keys are followed at once: the
// notices of further keys are counted together under the overflow summary.
//
//   http::LogThrottle throttle(write_line, {.interval = std::chrono::seconds(10)});
//   if (throttle.Admit("uid 1005", [](std::string_view n, int s) {
//         return base::Sprintf("Refused %s more requests from uid 1005 in the last %d s", n, s);
//       })) {
//     write_line("Refused request: connection from uid 1005, not an allowed account");
//   }
//
// Thread-safe. Admit takes a lock for a table look-up only and never writes;
// summaries are written by the throttle's own thread (started at the first
// counted notice, asleep until a summary is due), outside the lock. The
// destructor writes the summaries still pending and joins that thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace http {

class LogThrottle {
 public:
  // Makes a summary line from the number of notices left out ("35,211") and
  // the seconds they came in.
  using Summary = std::function<std::string(std::string_view count, int seconds)>;

  struct Options {
    std::chrono::steady_clock::duration interval = std::chrono::seconds(10);
    std::size_t max_keys = 64;
    // The summary for the notices of keys beyond max_keys; nullptr: a
    // generic one ("35,211 more notices left out in the last 10 s").
    Summary overflow;
  };

  // `write` receives the summary lines.
  LogThrottle(std::function<void(std::string_view)> write, Options options);
  ~LogThrottle();
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

  // True when the caller should write this notice itself: the first of its
  // key in an interval. Otherwise it is counted; `summary` is kept from the
  // first notice of the interval and makes the line that reports them.
  bool Admit(std::string_view key, Summary summary);

  // Writes the summaries due now (the throttle's thread does so by itself;
  // for tests and for an owner that stops).
  void Flush();

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Clock::time_point start;
    std::uint64_t count = 0;
    Summary summary;
  };

  // Takes the summary lines of entries whose interval ended by `now` (all
  // of them when `all`), dropping those entries. Called with mu_ held.
  std::vector<std::string> TakeDueLocked(Clock::time_point now, bool all);
  void Run();

  const std::function<void(std::string_view)> write_;
  const Options options_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
  Entry overflow_;                                     // guarded by mu_
  bool stop_ = false;                                  // guarded by mu_
  std::thread thread_;                                 // started under mu_
};

// "35,211": a count with its thousands grouped.
std::string GroupedCount(std::uint64_t n);

}  // namespace http
