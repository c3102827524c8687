/*
 * Runs one WatchUploads stream on its own thread and hands its messages to the callbacks of the
 * path concerned. Open starts the thread and waits for the first sync; run feeds the messages to
 * take, which looks up the entry Follow made and removes it once the upload has ended. mu_ guards
 * the entries and the stream's state; where callbacks_ and mu_ are held together, callbacks_ is
 * taken first.
 */
#include "cmd/wukctl/upload_watch.h"

#include <google/protobuf/util/time_util.h>

#include "cmd/wukctl/upload_table.h"

namespace wukctl {
namespace {

namespace svc = veltora::wukd::v1alpha1::services;

std::chrono::system_clock::time_point timeOf(const google::protobuf::Timestamp& t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanos())));
}

}  // namespace

UploadWatcher::UploadWatcher(const DaemonClient& daemon) : daemon_(daemon) {
  std::tie(stop_, cancel_) = base::Context::WithCancel(base::Context::Background());
}

base::Result<std::unique_ptr<UploadWatcher>> UploadWatcher::Open(const DaemonClient& daemon,
                                                                 std::vector<std::string> paths) {
  std::unique_ptr<UploadWatcher> w(new UploadWatcher(daemon));
  std::vector<std::string> files;
  files.reserve(paths.size());
  for (auto& p : paths) files.push_back("files/" + p);
  w->thread_ = std::thread(
      [self = w.get(), files = std::move(files)]() mutable { self->run(std::move(files)); });
  std::unique_lock lock(w->mu_);
  // Waiting for ended_ as well keeps Open from hanging on a stream that ends before it syncs.
  w->cv_.wait(lock, [&] { return w->synced_ || w->ended_; });
  if (!w->synced_) {
    base::Error err =
        w->ended_->has_value() ? base::Error("wukd ended the watch at once") : w->ended_->error();
    lock.unlock();
    return std::unexpected(err);  // the destructor joins the ended thread
  }
  return w;
}

UploadWatcher::~UploadWatcher() {
  // Comes before the join because the thread ends only once WatchUploads returns. run then gives
  // on_end an error for each upload still followed, so what the callbacks use must still exist
  // here.
  cancel_();
  if (thread_.joinable()) thread_.join();
}

void UploadWatcher::run(std::vector<std::string> files) {
  base::Status st = daemon_.WatchUploads(
      files, [this](const svc::WatchUploadsResponse& m) { return take(m); }, stop_);
  std::map<std::string, Followed> left;
  {
    std::lock_guard lock(mu_);
    ended_ = st;
    // Done under the same lock as ended_, so an entry is either taken here or Follow finds ended_
    // set and reports the end itself; none is left waiting.
    left.swap(follow_);
    cv_.notify_all();
  }
  if (left.empty()) return;
  base::Error why = st ? base::Error("wukd ended the watch of the uploads")
                       : st.error().Wrap("lost the watch of the uploads");
  std::lock_guard callbacks(callbacks_);
  for (auto& [_, f] : left) f.on_end(std::unexpected(why));
}

base::Status UploadWatcher::take(const svc::WatchUploadsResponse& msg) {
  if (msg.synced()) {
    std::lock_guard lock(mu_);
    synced_ = true;
    cv_.notify_all();
    return {};
  }
  const Upload& u = msg.upload();
  std::string path = LocalPath(u);
  std::lock_guard callbacks(callbacks_);
  OnStatus on_status;
  OnEnd on_end;
  UploadStatus status;
  {
    std::lock_guard lock(mu_);
    auto it = follow_.find(path);
    if (it == follow_.end()) return {};
    Followed& f = it->second;
    if (msg.removed()) {
      // Dropped after it was seen: canceled and discarded.
      if (!f.seen) return {};
      status.ended = true;
    } else {
      // An older record of the path is not this upload.
      if (!u.has_start_time() || timeOf(u.start_time()) < f.since) return {};
      // Set only past the start time check, so the removal of an older record does not end this
      // upload.
      f.seen = true;
      status = StatusOf(u, f.size);
    }
    // Taken out under the lock, because erase destroys f and the callbacks run after mu_ is
    // released.
    on_status = f.on_status;
    if (status.ended) {
      on_end = std::move(f.on_end);
      follow_.erase(it);
    }
  }
  if (on_status) on_status(status);
  if (on_end) on_end(status);
  return {};
}

void UploadWatcher::Follow(const std::string& path, int64_t size, OnStatus on_status,
                           OnEnd on_end) {
  std::unique_lock lock(mu_);
  if (ended_) {
    base::Status st = *ended_;
    lock.unlock();
    // Runs on the caller's thread, with mu_ released.
    on_end(std::unexpected(st ? base::Error("wukd ended the watch of the uploads")
                              : st.error().Wrap("lost the watch of the uploads")));
    return;
  }
  // The time taken here is the bound: take ignores a record that started before it.
  follow_[path] =
      Followed{std::chrono::system_clock::now(), size, std::move(on_status), std::move(on_end)};
}

bool UploadWatcher::Drop(const std::string& path) {
  // Waits for a callback in progress; taken before mu_ as in take, since the reverse order could
  // deadlock.
  std::lock_guard callbacks(callbacks_);
  std::lock_guard lock(mu_);
  return follow_.erase(path) > 0;
}

}  // namespace wukctl
