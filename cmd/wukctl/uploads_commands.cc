// wukctl ls, watch and cancel: UploadService's calls, shown as the table of
// upload_table.h or as JSON.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/wukctl/commands.h"
#include "cmd/wukctl/file_upload.h"
#include "cmd/wukctl/json_text.h"
#include "cmd/wukctl/terminal.h"
#include "cmd/wukctl/upload_table.h"
#include "lib/base/format.h"

namespace wukctl {
namespace {

// The error for an older daemon, which answers Unimplemented.
base::Error explain(const base::Error& e, const DaemonClient& daemon, const char* what) {
  if (e.code() != base::Code::kUnimplemented) return e;
  return base::Error(base::Sprintf(
      "wukd at %s cannot %s: it does not offer UploadService (a wukd older than this wukctl)",
      daemon.address(), what));
}

base::Result<Uploads> listUploads(const DaemonClient& daemon) {
  auto list = daemon.ListAllUploads();
  if (!list) return std::unexpected(explain(list.error(), daemon, "list its uploads"));
  return std::move(*list->mutable_uploads());
}

int countLines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// The table for a terminal of `rows` lines (0: unknown): what fits, and
// how many more. A taller table would scroll, and the redraw would miss its
// top.
std::string tableForScreen(const Uploads& uploads, int columns, int rows) {
  int room = rows > 3 ? rows - 3 : 1;  // the header, the "more" line, the cursor's line
  if (rows <= 0 || uploads.size() <= room + 1) return UploadTable(uploads, columns);
  Uploads shown(uploads.begin(), uploads.begin() + room);
  return UploadTable(shown, columns) + base::Sprintf("... and %d more\n", uploads.size() - room);
}

}  // namespace

base::Status RunList(const cli::Parsed& p, const DaemonClient& daemon) {
  if (!p.args.empty()) return std::unexpected(UsageError("ls takes no arguments"));
  auto uploads = listUploads(daemon);
  if (!uploads) return std::unexpected(uploads.error());
  if (p.Flag("json")) {
    std::printf("%s\n", JsonText(UploadsJson(*uploads)).c_str());
  } else {
    std::fputs(UploadTable(*uploads, StdoutIsTerminal() ? TerminalColumns() : 0,
                           /*destinations=*/true)
                   .c_str(),
               stdout);
  }
  return {};
}

namespace {

// What `watch` shows, drawn in place on a terminal, else written anew (a
// table, or a JSON line) whenever it changed.
class WatchView {
 public:
  WatchView(bool json, bool terminal) : json_(json), terminal_(terminal) {}
  void Draw(const Uploads& uploads) {
    if (terminal_) {
      // Redrawn in place: back to the table's first line, erase to the end.
      std::string table = tableForScreen(uploads, TerminalColumns(), TerminalRows());
      if (drawn_ > 0) std::printf("\033[%dA", drawn_);
      std::printf("\r\033[J%s", table.c_str());
      drawn_ = countLines(table);
    } else {
      // A new table (or JSON line) only when something changed.
      std::string text = json_ ? JsonText(UploadsJson(uploads)) + "\n" : UploadTable(uploads, 0);
      if (text != last_) {
        if (!json_ && !last_.empty()) std::printf("\n");
        std::fputs(text.c_str(), stdout);
        last_ = text;
      }
    }
    std::fflush(stdout);
  }

 private:
  const bool json_, terminal_;
  std::string last_;  // what was written last (plain text and JSON)
  int drawn_ = 0;     // lines of the table on the screen
};

// The list as ListUploads orders it: newest start first, those without one
// last, by path.
Uploads ordered(const std::map<std::string, Upload>& table) {
  std::vector<const Upload*> list;
  list.reserve(table.size());
  for (const auto& [_, u] : table) list.push_back(&u);
  auto nanos = [](const Upload* u) {
    return u->start_time().seconds() * 1000000000 + u->start_time().nanos();
  };
  std::stable_sort(list.begin(), list.end(), [&](const Upload* a, const Upload* b) {
    if (a->has_start_time() != b->has_start_time()) return a->has_start_time();
    if (a->has_start_time() && nanos(a) != nanos(b)) return nanos(a) > nanos(b);
    return a->path() < b->path();
  });
  Uploads out;
  out.Reserve(static_cast<int>(list.size()));
  for (const Upload* u : list) *out.Add() = *u;
  return out;
}

// The view drawn at most this often while changes come.
constexpr std::chrono::milliseconds kRedrawEvery{100};

// `watch` over WatchUploads: the table follows the pushed changes. Returns
// Unimplemented from a daemon without it.
base::Status watchStream(const DaemonClient& daemon, WatchView& view) {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Upload> table;  // guarded by mu
  bool synced = false, dirty = false;   // guarded by mu
  std::optional<base::Status> ended;    // guarded by mu
  auto [stop, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread stream([&, stop = stop] {
    base::Status st = daemon.WatchUploads(
        {},
        [&](const veltora::wukd::v1alpha1::services::WatchUploadsResponse& m) {
          std::lock_guard lock(mu);
          if (m.synced()) {
            synced = true;
          } else if (m.removed()) {
            table.erase(m.upload().path());
          } else {
            table[m.upload().path()] = m.upload();
          }
          dirty = true;
          cv.notify_all();
          return base::Status();
        },
        stop);
    std::lock_guard lock(mu);
    ended = st;
    cv.notify_all();
  });
  base::Status result;
  std::unique_lock lock(mu);
  for (;;) {
    cv.wait(lock, [&] { return (dirty && synced) || ended; });
    if (ended && !synced) {
      result = *ended;
      break;
    }
    Uploads now = ordered(table);
    dirty = false;
    bool done = ended.has_value();
    lock.unlock();
    view.Draw(now);
    if (done || !AnyRunning(now)) {
      lock.lock();
      if (ended && !*ended) result = *ended;
      break;
    }
    std::this_thread::sleep_for(kRedrawEvery);
    lock.lock();
  }
  lock.unlock();
  cancel();
  stream.join();
  return result;
}

}  // namespace

base::Status RunWatch(const cli::Parsed& p, const DaemonClient& daemon) {
  if (!p.args.empty()) return std::unexpected(UsageError("watch takes no arguments"));
  int64_t interval = p.Int("interval");
  if (interval < 1 || interval > 3600) {
    return std::unexpected(UsageError("--interval takes 1 to 3600 seconds"));
  }
  bool json = p.Flag("json");
  WatchView view(json, !json && StdoutIsTerminal());
  base::Status streamed = watchStream(daemon, view);
  if (streamed || streamed.error().code() != base::Code::kUnimplemented) return streamed;
  // An older daemon: polled every `interval`.
  for (;;) {
    auto uploads = listUploads(daemon);
    if (!uploads) return std::unexpected(uploads.error());
    view.Draw(*uploads);
    if (!AnyRunning(*uploads)) return {};
    std::this_thread::sleep_for(std::chrono::seconds(interval));
  }
}

base::Status RunCancel(const cli::Parsed& p, const DaemonClient& daemon) {
  if (p.args.size() != 1) return std::unexpected(UsageError("cancel needs exactly one FILE"));
  std::string path = AbsolutePath(p.args[0]);
  if (auto st = daemon.CancelUpload("files/" + path); !st) {
    if (st.error().code() == base::Code::kNotFound) {
      return base::Fail("wukd knows no upload of " + path);
    }
    return std::unexpected(explain(st.error(), daemon, "cancel uploads"));
  }
  if (p.Flag("json")) {
    std::printf("%s\n", JsonText({{"path", path}, {"canceled", true}}).c_str());
  } else {
    std::printf("Canceled the upload of %s\n", path.c_str());
  }
  return {};
}

}  // namespace wukctl
