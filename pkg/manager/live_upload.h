// The live figures of one running upload, as the upload list reports them:
// the bytes sent so far and the rate over the last few seconds.
//
// Bytes sent are counted as the S3 client reads them for request bodies, so
// the figure moves smoothly while a part is in flight instead of jumping when
// it completes: a body's bytes are taken back when it is sent again from its
// start (a retry) or when it fails, so what stays counted is what the store
// holds or is receiving. A resumed upload starts from the bytes of its
// recorded parts.
//
//   auto live = std::make_shared<LiveUpload>(size, std::chrono::system_clock::now());
//   live->Start(recordedBytes);                   // the transfer begins
//   BodyBytes part(live.get());                   // one per request body in flight
//   opts.progress = &part;                        // ... PutObjectPart(..., opts)
//   if (!sent) part.Forget();                     // the part did not reach the store
//   live->Sent(); live->Rate();                   // from any thread
//
// The rate is the bytes counted since a sample taken about kRateWindow ago
// (or since the transfer began, when that is more recent), divided by the
// time since then; 0 once nothing was counted for a whole window (a stall).
//
// Thread-safety: Add and the observers run on the transfer's threads at every
// chunk and cost an atomic add and a clock read; about every kSampleEvery one
// of them also records a sample, under a lock it only tries (it never waits
// for a reader). Readers take that lock only to copy the samples. Start is
// called by the upload's own task before any body is read.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "lib/s3/client.h"

namespace wukd::manager {

class LiveUpload {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSampleEvery{250};
  static constexpr std::chrono::milliseconds kRateWindow{3000};

  // Progress is told to watchers about this often while bytes are counted.
  static constexpr std::chrono::milliseconds kTellEvery{100};

  // `onProgress`, when set, runs on a transfer thread at Start and then at
  // most every kTellEvery while bytes are counted; it must not block.
  LiveUpload(int64_t size, std::chrono::system_clock::time_point start,
             std::function<void()> onProgress = {})
      : size(size), start(start), onProgress_(std::move(onProgress)) {}
  LiveUpload(const LiveUpload&) = delete;
  LiveUpload& operator=(const LiveUpload&) = delete;

  // The file's size and when the upload was accepted.
  const int64_t size;
  const std::chrono::system_clock::time_point start;

  // The transfer begins (again) with `sent` bytes already at the store.
  void Start(int64_t sent, Clock::time_point now = Clock::now());
  // Counts `n` bytes (negative: takes them back).
  void Add(int64_t n, Clock::time_point now = Clock::now());

  int64_t Sent() const { return sent_.load(std::memory_order_relaxed); }
  // Bytes per second over about the last kRateWindow; 0 before the transfer
  // began.
  double Rate(Clock::time_point now = Clock::now()) const;

 private:
  struct Sample {
    Clock::time_point at;
    int64_t sent = 0;
  };
  // Enough samples to reach back past the window.
  static constexpr size_t kSamples = kRateWindow / kSampleEvery + 4;

  void record(Clock::time_point now);  // samplesMu_ held
  void tell(Clock::time_point now);

  const std::function<void()> onProgress_;
  std::atomic<Clock::rep> nextTell_{0};  // when onProgress_ is due, in Clock ticks

  std::atomic<int64_t> sent_{0};
  std::atomic<Clock::rep> lastAdd_{0};  // when Add last ran, in Clock ticks
  // When the next sample is due, in Clock ticks; max: not started.
  std::atomic<Clock::rep> nextSample_{Clock::time_point::max().time_since_epoch().count()};
  mutable std::mutex samplesMu_;
  std::array<Sample, kSamples> samples_{};  // guarded by samplesMu_: a ring
  size_t count_ = 0;                        // guarded by samplesMu_: samples taken
};

// Counts one request body's bytes into an upload: the progress observer of
// one S3 call. `next`, when given, sees every chunk and rewind as well.
// Belongs to the thread that makes the call.
class BodyBytes : public s3::ProgressObserver {
 public:
  explicit BodyBytes(LiveUpload* live, s3::ProgressObserver* next = nullptr)
      : live_(live), next_(next) {}
  ~BodyBytes() override = default;

  void Read(int64_t length) override;
  // The body goes again from its start: its bytes so far no longer count.
  void Rewind() override;
  // The body did not reach the store: its bytes no longer count.
  void Forget();

 private:
  LiveUpload* live_;
  s3::ProgressObserver* next_;
  int64_t mine_ = 0;
};

}  // namespace wukd::manager
