// The registry on its own: who may hold a path and who joins instead, the
// cancel of a hold and the wait for its release, a resume that waits out a
// discard, and the stop.
#include "pkg/manager/upload_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace wukd::manager {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Admission> admissionOf(std::string sha, std::string record = "r",
                                       std::string uri = "storage://b/k",
                                       std::string name = "n.bin") {
  return std::make_shared<Admission>(
      Admission{std::move(sha), {std::move(record), std::move(name), std::move(uri)}, {}});
}

TEST(UploadRegistry, WhoHoldsAPathAndWhoJoins) {
  struct Case {
    const char* what;
    bool firstDiscard;
    std::shared_ptr<Admission> second;
    bool cancelFirst;
    std::string refusal;  // empty: the second joins the first
  } cases[] = {
      {"same request joins", false, admissionOf("s1"), false, ""},
      {"other digest", false, admissionOf("s2"), false, "Upload of file: /a is already running"},
      {"other record", false, admissionOf("s1", "r2"), false,
       "Upload of file: /a is already running"},
      {"other storage uri", false, admissionOf("s1", "r", "storage://b/x"), false,
       "Upload of file: /a is already running"},
      {"other file name", false, admissionOf("s1", "r", "storage://b/k", "m.bin"), false,
       "Upload of file: /a is already running"},
      {"a cancelled upload is not joined", false, admissionOf("s1"), true,
       "Upload of file: /a is already running"},
      {"no admission", false, nullptr, false, "Upload of file: /a is already running"},
      {"held by a discard", true, admissionOf("s1"), false,
       "Upload of file: /a is being discarded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UploadRegistry registry;
    auto first = admissionOf("s1");
    auto held = registry.Reserve("/a", c.firstDiscard, c.firstDiscard ? nullptr : first);
    ASSERT_TRUE(held);
    if (c.cancelFirst) {
      ASSERT_TRUE(registry.MarkCanceled("/a"));
    }
    auto second = registry.Reserve("/a", false, c.second);
    if (c.refusal.empty()) {
      ASSERT_TRUE(second);
      EXPECT_EQ(second->join, first);
      EXPECT_EQ(registry.SameRequest("/a", *c.second), first);
    } else {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().text(), c.refusal);
      if (c.second) {
        EXPECT_EQ(registry.SameRequest("/a", *c.second), nullptr);
      }
    }
    // Other paths are free; the path is once it is let go.
    EXPECT_TRUE(registry.Reserve("/b"));
    registry.Unreserve("/a", held->id);
    EXPECT_TRUE(registry.Reserve("/a"));
  }
}

TEST(UploadRegistry, AJoinerWaitsForTheOutcomeOfTheCheck) {
  UploadRegistry registry;
  auto first = admissionOf("s1");
  ASSERT_TRUE(registry.Reserve("/a", false, first));
  EXPECT_FALSE(registry.Settled(*first));
  auto joined = std::async(std::launch::async, [&] { return registry.AwaitSettled(first); });
  EXPECT_EQ(joined.wait_for(50ms), std::future_status::timeout);
  registry.Settle(first, base::Fail("File sha256 not match"));
  ASSERT_EQ(joined.wait_for(10s), std::future_status::ready);
  auto st = joined.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "File sha256 not match");
  EXPECT_TRUE(registry.Settled(*first));
}

TEST(UploadRegistry, ACancelIsMarkedOnceAndWaitsForTheRelease) {
  UploadRegistry registry;
  EXPECT_FALSE(registry.MarkCanceled("/a"));  // nothing holds it
  auto held = registry.Reserve("/a", false, admissionOf("s1"));
  ASSERT_TRUE(held);
  auto live = std::make_shared<LiveUpload>(10, std::chrono::system_clock::now());
  auto scope = registry.Attach("/a", held->id, live);
  ASSERT_TRUE(scope);
  EXPECT_FALSE(registry.Attach("/a", held->id + 1, live));  // not the holder
  EXPECT_EQ(registry.RunningOf("/a"), live);
  EXPECT_EQ(registry.Running().size(), 1u);

  auto mark = registry.MarkCanceled("/a");
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->id, held->id);
  EXPECT_FALSE(mark->discard);
  ASSERT_TRUE(mark->cancel);
  EXPECT_TRUE(registry.Canceled("/a", held->id));
  EXPECT_FALSE(scope->ctx->Done());  // the caller cancels, outside the registry's lock
  mark->cancel();
  EXPECT_TRUE(scope->ctx->Done());
  // A second cancel finds it marked: nothing more to cancel, only to wait.
  auto again = registry.MarkCanceled("/a");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->cancel);

  // The release is published before the waiter wakes.
  auto watch = registry.Events().Watch();
  auto released = std::async(std::launch::async, [&] {
    registry.WaitReleased("/a", held->id);
    return watch->Pending();
  });
  EXPECT_EQ(released.wait_for(50ms), std::future_status::timeout);
  registry.Unreserve("/a", held->id, UploadChange::kState);
  ASSERT_EQ(released.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(released.get(), 1u);
  EXPECT_FALSE(registry.Canceled("/a", held->id));
  EXPECT_TRUE(registry.Running().empty());

  // A discard's hold is waited for, never cancelled.
  auto discard = registry.Reserve("/d", /*discard=*/true);
  ASSERT_TRUE(discard);
  auto d = registry.MarkCanceled("/d");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->discard);
  EXPECT_FALSE(d->cancel);
  EXPECT_FALSE(discard->ctx->Done());
}

// A resume at start waits out the pruner's short hold of the path instead of
// being refused; an upload's hold still refuses it at once, and a stop ends
// the wait.
TEST(UploadRegistry, ReserveAfterDiscardWaitsOnlyForADiscard) {
  UploadRegistry registry;
  auto pruning = registry.Reserve("/a", /*discard=*/true);
  ASSERT_TRUE(pruning);
  auto resumed =
      std::async(std::launch::async, [&] { return registry.ReserveAfterDiscard("/a", nullptr); });
  EXPECT_EQ(resumed.wait_for(50ms), std::future_status::timeout);
  registry.Unreserve("/a", pruning->id);
  ASSERT_EQ(resumed.wait_for(10s), std::future_status::ready);
  auto held = resumed.get();
  ASSERT_TRUE(held);
  EXPECT_NE(held->id, pruning->id);

  auto refused = registry.ReserveAfterDiscard("/a", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Upload of file: /a is already running");

  ASSERT_TRUE(registry.Reserve("/b", /*discard=*/true));
  auto waiting =
      std::async(std::launch::async, [&] { return registry.ReserveAfterDiscard("/b", nullptr); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  registry.Stop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto stopped = waiting.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "Upload manager is stopping");
}

TEST(UploadRegistry, StopRefusesNewHoldsAndEndsTheScopes) {
  UploadRegistry registry;
  auto held = registry.Reserve("/a");
  ASSERT_TRUE(held);
  auto idle = std::async(std::launch::async, [&] { registry.WaitIdle(); });
  EXPECT_EQ(idle.wait_for(50ms), std::future_status::timeout);
  registry.Stop();
  EXPECT_TRUE(registry.Stopping());
  EXPECT_TRUE(held->ctx->Done());
  EXPECT_TRUE(registry.Life()->Done());
  auto refused = registry.Reserve("/b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Upload manager is stopping");
  registry.Unreserve("/a", held->id);
  EXPECT_EQ(idle.wait_for(10s), std::future_status::ready);
  registry.Stop();  // a second stop does nothing
}

}  // namespace
}  // namespace wukd::manager
