// Progress of whole-file uploads: the observer that turns the bytes an S3
// request body has read into a percentage, the bounded queue that carries
// those reports, and the table of each path's last percentage that progress
// queries read.
//
//   InitUploadProgress();                  // start-up, once
//   std::thread(handleUploadProgress).detach();
//   uploadProgress obs(path, size);        // one per upload
//   client->FPutObject(..., {.progress = &obs});
//
// Thread-safety: the queue and the table may be used from any thread; an
// observer belongs to one upload and is called from that upload's transfer.
#pragma once

#include <functional>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "lib/s3/client.h"

namespace wukd::manager {

// One progress report.
struct uploadProgressInfo {
  std::string absPath;
  double percent = 0;
};

// First-in-first-out queue of bounded capacity; Push waits while it is full,
// which holds up the upload that reports until the consumer catches up.
class ProgressQueue {
 public:
  explicit ProgressQueue(size_t capacity) : capacity_(capacity) {}
  void Push(uploadProgressInfo info);
  uploadProgressInfo Pop();  // waits for a report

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
};

// Creates the queue (capacity 10) and the table; later calls do nothing.
void InitUploadProgress();
ProgressQueue& uploadProgressChan();
ProgressTable& uploadProgressMap();

// The consumer: moves every report from the queue into the table. Never
// returns; run it on its own thread.
// `started` runs once the start line is written, so that the line has a fixed
// place in the log: before anything the caller logs next.
void handleUploadProgress(const std::function<void()>& started = {});

// "map[/a:12.5 /b:100]": the entries in ascending order of path.
std::string progressMapText(const std::map<std::string, double>& table);

// current*100/total*100 rounded half away from zero, then /100: the
// percentage with at most two decimals (NaN for an empty file).
double observedPercent(int64_t current, int64_t total);

// Observer of one whole-file upload; pushes strictly increasing percentages.
class uploadProgress : public s3::ProgressObserver {
 public:
  uploadProgress(std::string absPath, int64_t total, ProgressQueue& queue = uploadProgressChan())
      : absPath(std::move(absPath)), total(total), queue_(&queue) {}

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
};

}  // namespace wukd::manager
