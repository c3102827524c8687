// Progress of whole-file uploads: the observer that turns the bytes an S3
// request body has read into a percentage, the bounded queue that carries
// those reports, and the table of each path's last percentage that progress
// queries read. The queue and the table together are an UploadProgress,
// made by whoever makes the upload manager (start-up, a test).
//
//   auto progress = std::make_shared<UploadProgress>();   // start-up, once
//   std::thread consumer([&] { handleUploadProgress(*progress, stop); });
//   progress->table.Claim(path, upload);         // the path's entry is this upload's, at 0
//   uploadProgress obs(path, size, progress->queue, upload);
//   client->FPutObject(..., {.progress = &obs});
//
// Every report names the upload it belongs to, and the table takes it only
// while that upload owns the path's entry: a report of an earlier upload that
// the consumer applies late never shows as the new upload's progress.
//
// Thread-safety: the queue and the table may be used from any thread; an
// observer belongs to one upload and is called from that upload's transfer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/s3/client.h"

namespace wukd::manager {

// One progress report.
struct uploadProgressInfo {
  std::string absPath;
  double percent = 0;
  uint64_t upload = 0;  // the upload that reports (see ProgressTable::Claim)
};

// First-in-first-out queue of bounded capacity; Push waits while it is full,
// which holds up the upload that reports until the consumer catches up.
class ProgressQueue {
 public:
  explicit ProgressQueue(size_t capacity) : capacity_(capacity) {}
  void Push(uploadProgressInfo info);
  uploadProgressInfo Pop();  // waits for a report
  // Waits for a report; nullopt once `stop` is cancelled and nothing is left.
  std::optional<uploadProgressInfo> PopUntil(const base::Context& stop);
  // Wakes PopUntil callers so that they look at their stop scope again.
  void Wake();

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<uploadProgressInfo> items_;  // guarded by mu_
};

// The last known percentage per path, under one lock.
struct ProgressTable {
  std::mutex mu;
  std::map<std::string, double> percents;  // guarded by mu
  std::map<std::string, uint64_t> owners;  // guarded by mu: the upload each entry follows

  // The path's entry follows `upload` from now on, starting at 0.
  void Claim(const std::string& absPath, uint64_t upload);
  // The path has no entry (its progress is read elsewhere).
  void Drop(const std::string& absPath);
  // Takes a report when its upload owns the path's entry.
  void Apply(const uploadProgressInfo& info);
};

// The progress of the whole-file uploads of one engine: the reports on
// their way (capacity 10) and the table they end in. It must outlive the
// engine that uses it (engine.h); the next engine of the same process may
// take it over.
struct UploadProgress {
  ProgressQueue queue{10};
  ProgressTable table;
};

// The consumer: moves every report from the progress' queue into its table
// until `stop` is cancelled, then applies what is left and returns.
// `started` runs once the start line is written, so that the line has a fixed
// place in the log: before anything the caller logs next.
void handleUploadProgress(UploadProgress& progress, const base::Context::Ptr& stop,
                          const std::function<void()>& started = {});

// "map[/a:12.5 /b:100]": the entries in ascending order of path.
std::string progressMapText(const std::map<std::string, double>& table);

// current*100/total*100 rounded half away from zero, then /100: the
// percentage with at most two decimals (NaN for an empty file).
double observedPercent(int64_t current, int64_t total);

// Observer of one whole-file upload; pushes strictly increasing percentages.
class uploadProgress : public s3::ProgressObserver {
 public:
  uploadProgress(std::string absPath, int64_t total, ProgressQueue& queue, uint64_t upload = 0)
      : absPath(std::move(absPath)), total(total), queue_(&queue), upload_(upload) {}

  void Read(int64_t length) override;
  // A retry sends the body again: count its bytes from the start so the
  // percentage never passes 100. Pushed percentages stay increasing.
  void Rewind() override { current = 0; }

  std::string absPath;
  int64_t total = 0;
  int64_t current = 0;
  double percent = 0;

 private:
  ProgressQueue* queue_;
  uint64_t upload_;
};

}  // namespace wukd::manager
