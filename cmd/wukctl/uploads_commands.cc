// wukctl ls, watch and cancel: UploadService's calls, shown as the table of
// upload_table.h or as JSON.
#include <chrono>
#include <cstdio>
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
    std::fputs(UploadTable(*uploads, StdoutIsTerminal() ? TerminalColumns() : 0).c_str(), stdout);
  }
  return {};
}

base::Status RunWatch(const cli::Parsed& p, const DaemonClient& daemon) {
  if (!p.args.empty()) return std::unexpected(UsageError("watch takes no arguments"));
  int64_t interval = p.Int("interval");
  if (interval < 1 || interval > 3600) {
    return std::unexpected(UsageError("--interval takes 1 to 3600 seconds"));
  }
  bool json = p.Flag("json");
  bool terminal = !json && StdoutIsTerminal();
  std::string last;  // what was written last (plain text and JSON)
  int drawn = 0;     // lines of the table on the screen
  for (;;) {
    auto uploads = listUploads(daemon);
    if (!uploads) return std::unexpected(uploads.error());
    if (terminal) {
      // Redrawn in place: back to the table's first line, erase to the end.
      std::string table = tableForScreen(*uploads, TerminalColumns(), TerminalRows());
      if (drawn > 0) std::printf("\033[%dA", drawn);
      std::printf("\r\033[J%s", table.c_str());
      drawn = countLines(table);
    } else {
      // A new table (or JSON line) only when something changed.
      std::string text = json ? JsonText(UploadsJson(*uploads)) + "\n" : UploadTable(*uploads, 0);
      if (text != last) {
        if (!json && !last.empty()) std::printf("\n");
        std::fputs(text.c_str(), stdout);
        last = text;
      }
    }
    std::fflush(stdout);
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
