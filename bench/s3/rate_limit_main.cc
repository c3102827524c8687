// Uploads one file through the S3 client as a multipart upload (16 MiB
// parts, four at a time, one client), optionally under a rate limit, and
// prints how long it took and how evenly the bytes went out:
//
//   seconds <s> bytes <n> limit <bytes/s>
//   smoothness max_lag_ms <ms> slowest_second_mib <MiB> fastest_second_mib <MiB>
//
// max_lag_ms: the largest distance, in time, between the bytes read for the
// bodies and the line of the limit (0 without a limit). The per-second
// figures count whole seconds of the run. Connection settings from
// S3GW_ENDPOINT, S3GW_ACCESS_KEY, S3GW_SECRET_KEY (TLS trust through
// SSL_CERT_FILE).
//
//   s3_bench_rate_limit FILE BUCKET KEY LIMIT_BYTES_PER_SECOND
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/rate_limiter.h"
#include "lib/s3/client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kPartSize = 16 << 20;
constexpr int kWorkers = 4;

// Bytes read for the bodies, as (time, total) samples at every chunk.
class Samples : public s3::ProgressObserver {
 public:
  explicit Samples(Clock::time_point start) : start_(start) {}
  void Read(int64_t length) override {
    std::lock_guard lock(mu_);
    total_ += length;
    points_.emplace_back(std::chrono::duration<double>(Clock::now() - start_).count(), total_);
  }
  void Rewind() override { std::fprintf(stderr, "a part was sent again\n"); }
  std::vector<std::pair<double, int64_t>> Points() {
    std::lock_guard lock(mu_);
    return points_;
  }

 private:
  const Clock::time_point start_;
  std::mutex mu_;
  int64_t total_ = 0;
  std::vector<std::pair<double, int64_t>> points_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s FILE BUCKET KEY LIMIT_BYTES_PER_SECOND\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1], bucket = argv[2], key = argv[3];
  const int64_t limit = std::atoll(argv[4]);
  auto env = [](const char* n) { return std::string(std::getenv(n) ? std::getenv(n) : ""); };
  s3::ClientOptions options{.endpoint = env("S3GW_ENDPOINT"),
                            .credentials = {env("S3GW_ACCESS_KEY"), env("S3GW_SECRET_KEY"), ""},
                            .region = "us-east-1"};
  if (limit > 0) options.rate_limiter = std::make_shared<base::RateLimiter>(limit);
  auto client = s3::Client::New(options);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().text().c_str());
    return 1;
  }
  const auto size = static_cast<int64_t>(std::filesystem::file_size(path));
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path.c_str());
    return 1;
  }

  const Clock::time_point start = Clock::now();
  Samples samples(start);
  auto id = (*client)->NewMultipartUpload(bucket, key, {});
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().text().c_str());
    return 1;
  }
  const int parts = static_cast<int>((size + kPartSize - 1) / kPartSize);
  std::vector<s3::CompletePart> done(parts);
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (int i = next++; i < parts && !failed; i = next++) {
        const int64_t offset = int64_t{i} * kPartSize;
        auto part =
            (*client)->PutObjectPart(bucket, key, *id, i + 1, fd, offset,
                                     std::min(kPartSize, size - offset), {.progress = &samples});
        if (!part) {
          std::fprintf(stderr, "%s\n", part.error().text().c_str());
          failed = true;
          return;
        }
        done[i] = {part->part_number, part->etag};
      }
    });
  }
  for (auto& t : workers) t.join();
  close(fd);
  if (failed) {
    (void)(*client)->AbortMultipartUpload(bucket, key, *id);
    return 1;
  }
  auto info = (*client)->CompleteMultipartUpload(bucket, key, *id, done, {});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!info) {
    std::fprintf(stderr, "%s\n", info.error().text().c_str());
    return 1;
  }

  // How far the bytes ran behind or ahead of the limit's line, in time, and
  // the bytes of each whole second.
  double max_lag = 0;
  std::vector<int64_t> per_second(static_cast<size_t>(seconds) + 1, 0);
  int64_t before = 0;
  for (const auto& [t, total] : samples.Points()) {
    if (limit > 0) {
      const double ideal = static_cast<double>(total) / static_cast<double>(limit);
      max_lag = std::max(max_lag, std::abs(t - ideal));
    }
    per_second[static_cast<size_t>(t)] += total - before;
    before = total;
  }
  per_second.resize(static_cast<size_t>(seconds));  // whole seconds only
  int64_t slowest = 0, fastest = 0;
  if (!per_second.empty()) {
    slowest = *std::min_element(per_second.begin(), per_second.end());
    fastest = *std::max_element(per_second.begin(), per_second.end());
  }
  std::printf("seconds %.3f bytes %lld limit %lld\n", seconds, static_cast<long long>(size),
              static_cast<long long>(limit));
  std::printf("smoothness max_lag_ms %.1f slowest_second_mib %.2f fastest_second_mib %.2f\n",
              max_lag * 1000, slowest / 1048576.0, fastest / 1048576.0);
  return 0;
}
