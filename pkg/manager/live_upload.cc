/*
 * Keeps one upload's byte count and a ring of timed samples, and derives its recent rate from
 * them. BodyBytes passes chunks to Add, which updates the atomic count, tells the watcher when due
 * and now and then stores a sample; Rate compares the count with an older sample. Start comes
 * first: until it runs, no sample falls due.
 */
#include "pkg/manager/live_upload.h"

namespace wukd::manager {

void LiveUpload::Start(int64_t sent, Clock::time_point now) {
  {
    std::lock_guard lock(samplesMu_);
    // Set before the sample is recorded, so bytes already at the store are in its base and stay
    // out of the rate.
    sent_.store(sent, std::memory_order_relaxed);
    lastAdd_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    count_ = 0;
    record(now);
  }
  nextTell_.store(0, std::memory_order_relaxed);
  tell(now);
}

void LiveUpload::tell(Clock::time_point now) {
  if (!onProgress_) return;
  Clock::rep t = now.time_since_epoch().count();
  Clock::rep due = nextTell_.load(std::memory_order_relaxed);
  if (t < due) return;
  // One of the threads that find it due tells.
  Clock::rep next = (now + kTellEvery).time_since_epoch().count();
  // The exchange fails for a thread whose due value another has already replaced.
  if (nextTell_.compare_exchange_strong(due, next, std::memory_order_relaxed)) onProgress_();
}

void LiveUpload::Add(int64_t n, Clock::time_point now) {
  sent_.fetch_add(n, std::memory_order_relaxed);
  lastAdd_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  tell(now);
  if (now.time_since_epoch().count() < nextSample_.load(std::memory_order_relaxed)) return;
  // A reader copying the samples never holds up a transfer: the next chunk
  // tries again.
  std::unique_lock lock(samplesMu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // Another thread may have recorded between the first check and the lock.
  if (now.time_since_epoch().count() < nextSample_.load(std::memory_order_relaxed)) return;
  record(now);
}

void LiveUpload::record(Clock::time_point now) {
  samples_[count_ % kSamples] = {now, sent_.load(std::memory_order_relaxed)};
  ++count_;
  nextSample_.store((now + kSampleEvery).time_since_epoch().count(), std::memory_order_relaxed);
}

double LiveUpload::Rate(Clock::time_point now) const {
  int64_t sent = Sent();
  // Nothing moved for a whole window.
  if (now - Clock::time_point(Clock::duration(lastAdd_.load(std::memory_order_relaxed))) >=
      kRateWindow) {
    return 0;
  }
  Sample base;
  {
    std::lock_guard lock(samplesMu_);
    if (count_ == 0) return 0;
    // The newest sample at least a window old, else the oldest one kept.
    size_t kept = count_ < kSamples ? count_ : kSamples;
    // With 16 slots and count_ at 20, kept is 16 and the oldest sample is in slot 4.
    base = samples_[(count_ - kept) % kSamples];
    for (size_t i = count_; i-- > count_ - kept;) {
      const Sample& s = samples_[i % kSamples];
      if (now - s.at >= kRateWindow) {
        base = s;
        break;
      }
    }
  }
  double seconds = std::chrono::duration<double>(now - base.at).count();
  // Bytes taken back can leave the count below the base; that reads as 0, not as a negative rate.
  if (seconds <= 0 || sent <= base.sent) return 0;
  return static_cast<double>(sent - base.sent) / seconds;
}

void BodyBytes::Read(int64_t length) {
  mine_ += length;
  if (live_) live_->Add(length);
  if (next_) next_->Read(length);
}

void BodyBytes::Rewind() {
  Forget();
  if (next_) next_->Rewind();
}

// Zeroing mine_ makes a second call take nothing back.
void BodyBytes::Forget() {
  if (live_ && mine_ != 0) live_->Add(-mine_);
  mine_ = 0;
}

}  // namespace wukd::manager
