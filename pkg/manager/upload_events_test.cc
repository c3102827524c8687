// Watches of upload changes: the queue alone (coalescing by path, the pace of
// progress, the bound and its resync, the ends of a watch), then through the
// upload manager: what a watcher reads of an upload from its acceptance to its
// end, a slow watcher holding nothing back, and the removal of a discard.
#include "pkg/manager/upload_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "pkg/manager/testing/upload_fixture.h"

namespace wukd::manager {
namespace {

using namespace std::chrono_literals;
using veltora::wukd::v1alpha1::enums::UploadStateEnum;

std::vector<std::pair<std::string, UploadChange>> flat(const UploadWatch::Batch& b) {
  std::vector<std::pair<std::string, UploadChange>> out;
  for (const auto& e : b.events) out.emplace_back(e.path, e.change);
  return out;
}

TEST(UploadWatch, CoalescesByPathKeepingTheStrongestChangeInArrivalOrder) {
  UploadEvents events;
  auto watch = events.Watch({.progressEvery = 1h});
  events.Publish("/b", UploadChange::kProgress);
  events.Publish("/a", UploadChange::kState);
  events.Publish("/b", UploadChange::kState);
  events.Publish("/a", UploadChange::kProgress);
  events.Publish("/c", UploadChange::kRemoved);
  events.Publish("/c", UploadChange::kState);
  auto b = watch->Next(nullptr);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->resync);
  std::vector<std::pair<std::string, UploadChange>> want = {
      {"/b", UploadChange::kState}, {"/a", UploadChange::kState}, {"/c", UploadChange::kRemoved}};
  EXPECT_EQ(flat(*b), want);
  EXPECT_EQ(watch->Pending(), 0u);
}

TEST(UploadWatch, OnlyTheWatchedPaths) {
  UploadEvents events;
  auto watch = events.Watch({.paths = {"/a"}});
  auto all = events.Watch();
  events.Publish("/b", UploadChange::kState);
  events.Publish("/a", UploadChange::kState);
  EXPECT_EQ(watch->Pending(), 1u);
  EXPECT_EQ(all->Pending(), 2u);
  auto b = watch->Next(nullptr);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->events.size(), 1u);
  EXPECT_EQ(b->events[0].path, "/a");
}

TEST(UploadWatch, ProgressAloneComesAtMostOncePerInterval) {
  UploadEvents events;
  auto watch = events.Watch({.progressEvery = 150ms});
  events.Publish("/a", UploadChange::kProgress);
  auto first = watch->Next(nullptr);  // the first is due at once
  ASSERT_TRUE(first);
  auto start = std::chrono::steady_clock::now();
  // Progress keeps coming, faster than the pace.
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    while (!stop) {
      events.Publish("/a", UploadChange::kProgress);
      events.Publish("/b", UploadChange::kProgress);
      std::this_thread::sleep_for(1ms);
    }
  });
  int batches = 0;
  while (std::chrono::steady_clock::now() - start < 1s) {
    auto b = watch->Next(nullptr);
    ASSERT_TRUE(b);
    EXPECT_LE(b->events.size(), 2u);
    ++batches;
  }
  stop = true;
  feeder.join();
  // About 1 s / 150 ms; never a batch per publish.
  EXPECT_GE(batches, 4);
  EXPECT_LE(batches, 8);

  // A state change is due at once, progress or not.
  events.Publish("/a", UploadChange::kProgress);
  (void)watch->Next(nullptr);
  auto before = std::chrono::steady_clock::now();
  events.Publish("/b", UploadChange::kState);
  auto b = watch->Next(nullptr);
  ASSERT_TRUE(b);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);
}

TEST(UploadWatch, OverflowDropsTheQueueAndAsksForAResync) {
  UploadEvents events;
  auto watch = events.Watch({.maxPending = 3});
  for (int i = 0; i < 100; ++i) events.Publish("/p" + std::to_string(i), UploadChange::kState);
  EXPECT_EQ(watch->Pending(), 0u);
  auto b = watch->Next(nullptr);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->resync);
  EXPECT_TRUE(b->events.empty());
  // Then it follows changes as before.
  events.Publish("/x", UploadChange::kState);
  b = watch->Next(nullptr);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->resync);
  EXPECT_EQ(b->events.size(), 1u);
}

TEST(UploadWatch, EndsWhenClosedOrItsScopeIsCancelled) {
  UploadEvents events;
  auto watch = events.Watch();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return watch->Next(c); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(ctx->PendingCallbacks(), 0u);

  auto closing = std::async(std::launch::async, [&] { return watch->Next(nullptr); });
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  events.Close();
  ASSERT_EQ(closing.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(closing.get());
  // A watch made after the close has ended already.
  EXPECT_FALSE(events.Watch()->Next(nullptr));
}

TEST(UploadWatch, AGoneWatchIsDropped) {
  UploadEvents events;
  { auto watch = events.Watch(); }
  auto kept = events.Watch();
  events.Publish("/a", UploadChange::kState);
  EXPECT_EQ(kept->Pending(), 1u);
}

class ManagerWatch : public testing::UploadFixture {
 protected:
  // The states a watcher reads at each batch until the path ends (not running).
  std::vector<std::pair<UploadState, bool>> follow(UploadWatch& watch, const std::string& path) {
    std::vector<std::pair<UploadState, bool>> seen;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      auto b = watch.Next(nullptr);
      if (!b) break;
      for (const auto& e : b->events) {
        if (e.path != path) continue;
        auto s = manager_->Summary(path);
        if (!s) continue;
        if (seen.empty() || seen.back() != std::pair{s->state, s->running}) {
          seen.emplace_back(s->state, s->running);
        }
        if (s->state == UploadStateEnum::TRANSMITTING) sawTransmitting_ = true;
        if (!s->running &&
            (s->state == UploadStateEnum::ACTIVE || s->state == UploadStateEnum::FAILED)) {
          return seen;
        }
      }
    }
    return seen;
  }

  // Holds the transfer until the watcher has read the upload as
  // TRANSMITTING (at most a few seconds): the fake store is so quick that the
  // upload could otherwise end before the first read, under a sanitizer or
  // on a busy machine.
  void holdTheTransferUntilSeen() {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!sawTransmitting_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
  }

  std::atomic<bool> sawTransmitting_ = false;
};

TEST_F(ManagerWatch, AWatcherSeesAnUploadFromAcceptanceToItsEnd) {
  struct Case {
    const char* what;
    int64_t size;
    bool fail;
  } cases[] = {{"whole file", 300000, false},
               {"multipart", kMultipartThreshold + 1, false},
               {"failing", 1000, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = makeFile("f" + std::to_string(n++), c.size);
    s3_ = std::make_shared<testing::FakeS3Client>();
    sawTransmitting_ = false;
    s3_->put_fault = [this, fail = c.fail]() -> std::optional<base::Error> {
      holdTheTransferUntilSeen();
      if (fail) return base::Error("store says no");
      return std::nullopt;
    };
    s3_->part_fault = [this](int) -> std::optional<base::Error> {
      holdTheTransferUntilSeen();
      return std::nullopt;
    };
    auto watch = manager_->Watch({.paths = {path}});
    ASSERT_TRUE(manager_->FPutObject(s3_, path, {"bkt", "k"}, shaOf(path), {}));
    auto seen = follow(*watch, path);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front().first, UploadStateEnum::TRANSMITTING);
    auto end = c.fail ? UploadStateEnum::FAILED : UploadStateEnum::ACTIVE;
    EXPECT_EQ(seen.back(), std::pair(end, false));
    // TRANSMITTING, then the end's state only. The store may take the end
    // state a moment before the task lets go of the path, so the end can be
    // seen while the upload still counts as running.
    bool ended = false;
    for (size_t i = 0; i + 1 < seen.size(); ++i) {
      ended = ended || seen[i].first == end;
      EXPECT_EQ(seen[i].first, ended ? end : UploadStateEnum::TRANSMITTING) << i;
    }
    auto s = manager_->Summary(path);
    ASSERT_TRUE(s);
    if (c.fail) {
      EXPECT_NE(s->error.find("store says no"), std::string::npos);
    }
    manager_->WaitIdle();
  }
}

TEST_F(ManagerWatch, ADiscardIsARemovalAndTheEntryIsGone) {
  std::string path = makeFile("d", 1000);
  ASSERT_TRUE(manager_->FPutObject(s3_, path, {"bkt", "k"}, shaOf(path), {}));
  manager_->WaitIdle();
  EXPECT_FALSE(manager_->Summary(dir_ + "/never"));
  auto watch = manager_->Watch({.paths = {path}});
  auto outcome = manager_->CancelUpload(path, {});
  ASSERT_TRUE(outcome);
  auto b = watch->Next(nullptr);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->events.size(), 1u);
  EXPECT_EQ(b->events[0].change, UploadChange::kRemoved);
  EXPECT_FALSE(manager_->Summary(path));
}

TEST_F(ManagerWatch, AWatcherThatNeverReadsHoldsNoUploadBack) {
  auto idle = manager_->Watch({.maxPending = 16});
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    paths.push_back(makeFile("s" + std::to_string(i), 2000, i));
    ASSERT_TRUE(manager_->FPutObject(s3_, paths.back(), {"bkt", "k" + std::to_string(i)},
                                     shaOf(paths.back()), {}));
  }
  auto done = std::async(std::launch::async, [&] { manager_->WaitIdle(); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  for (const auto& p : paths) EXPECT_EQ(manager_->GetUploadState(p), UploadStateEnum::ACTIVE);
  EXPECT_LE(idle->Pending(), 16u);
  auto b = idle->Next(nullptr);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->resync);
}

TEST_F(ManagerWatch, ShutdownEndsTheWatches) {
  auto watch = manager_->Watch();
  auto waiting = std::async(std::launch::async, [&] { return watch->Next(nullptr); });
  manager_->Shutdown();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

}  // namespace
}  // namespace wukd::manager
