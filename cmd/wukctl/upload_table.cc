/*
 * Turns upload records into a text table and JSON. UploadTable formats the cells of every row
 * first, then measures the columns and only then writes lines, since alignment needs the widest
 * cell of each. The table's percentage and time left come from PercentDone and SecondsLeft, while
 * the JSON keeps the daemon's own percentage.
 */
#include "cmd/wukctl/upload_table.h"

#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "cmd/wukctl/progress_bar.h"
#include "veltora/wukd/v1alpha1/enums/upload_state.pb.h"

namespace wukctl {
namespace {

using State = veltora::wukd::v1alpha1::enums::UploadStateEnum;

constexpr std::string_view kFilesPrefix = "files/";

std::string percentText(double percent) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.2f%%", percent);
  return buf;
}

// An unset Timestamp field reads as the epoch and would print as 1970, so the has_ flag decides
// and unset becomes null.
nlohmann::ordered_json timeJson(bool set, const google::protobuf::Timestamp& t) {
  if (!set) return nullptr;
  return google::protobuf::util::TimeUtil::ToString(t);
}

}  // namespace

std::string LocalPath(const Upload& u) {
  std::string_view path = u.path();
  if (path.starts_with(kFilesPrefix)) path.remove_prefix(kFilesPrefix.size());
  return std::string(path);
}

double PercentDone(const Upload& u) {
  if (u.upload_state() == State::ACTIVE) return 100;
  double percent = u.progress_percentage();
  // Bytes win over the daemon's figure once the size is known: 20 of 64 MiB gives 31.25 even if
  // the daemon says 25.
  if (u.bytes_total() > 0) {
    percent = 100.0 * static_cast<double>(u.bytes_sent()) / static_cast<double>(u.bytes_total());
  }
  // std::clamp would let NaN through, hence the test for finite; 120 of 100 bytes is held at 100.
  return std::isfinite(percent) ? std::clamp(percent, 0.0, 100.0) : 0.0;
}

double SecondsLeft(const Upload& u) {
  double rate = u.rate_bytes_per_second();
  // !(rate > 0) refuses a NaN rate too, which rate <= 0 would let pass.
  if (!u.running() || !(rate > 0) || u.bytes_total() <= 0) return NAN;
  double left = static_cast<double>(std::max<int64_t>(u.bytes_total() - u.bytes_sent(), 0));
  return left / rate;
}

std::string UploadTable(const Uploads& uploads, int columns, bool destinations) {
  if (uploads.empty()) return "No uploads.\n";
  using Row = std::array<std::string, 6>;
  std::vector<Row> rows = {{"STATE", "PROGRESS", "SIZE", "RATE", "ETA", "PATH"}};
  std::vector<const Upload*> row_of = {nullptr};  // the upload of each row
  for (const Upload& u : uploads) {
    row_of.push_back(&u);
    // A finished file of 0 bytes has a known size, so ACTIVE shows it.
    bool sized = u.bytes_total() > 0 || u.upload_state() == State::ACTIVE;
    bool moving = u.running() && u.rate_bytes_per_second() > 0;
    rows.push_back({State::UploadState_Name(u.upload_state()), percentText(PercentDone(u)),
                    sized ? HumanBytes(static_cast<double>(u.bytes_total())) : "--",
                    moving ? HumanBytes(u.rate_bytes_per_second()) + "/s" : "--",
                    HumanDuration(SecondsLeft(u)), LocalPath(u)});
  }
  std::array<size_t, 5> width{};
  for (const Row& row : rows) {
    for (size_t i = 0; i < width.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string text;
  for (const Row& row : rows) {
    // The state on the left, the figures aligned on the right, the path last.
    std::string line = row[0] + std::string(width[0] - row[0].size(), ' ');
    for (size_t i = 1; i < width.size(); ++i) {
      line += "  " + std::string(width[i] - row[i].size(), ' ') + row[i];
    }
    line += "  ";
    std::string path = row[5];
    if (columns > 0) {
      size_t room = static_cast<size_t>(columns - 1);
      if (line.size() + path.size() > room) {
        // With 60 columns the room is 59: 50 characters of figures and 3 dots leave 6, so
        // "/data/run7/big.bag" becomes "...ig.bag". The comparison comes first because the
        // unsigned subtraction would wrap when the figures fill the line.
        size_t keep = room > line.size() + 3 ? room - line.size() - 3 : 0;
        path = "..." + path.substr(path.size() - std::min(keep, path.size()));
      }
      line += path;
      if (line.size() > room) line.resize(room);
    } else {
      line += path;
    }
    text += line + "\n";
    // rows and row_of grow together, so a row's offset in the vector finds its upload; the
    // header's is null.
    const Upload* u = row_of[&row - rows.data()];
    if (destinations && u && (!u->storage_uri().empty() || !u->record_name().empty())) {
      std::string to = "  to " + (u->storage_uri().empty() ? "--" : u->storage_uri());
      if (!u->record_name().empty()) to += "  record " + u->record_name();
      if (columns > 0 && to.size() > static_cast<size_t>(columns - 1)) to.resize(columns - 1);
      text += to + "\n";
    }
  }
  return text;
}

nlohmann::ordered_json UploadJson(const Upload& u) {
  // NaN means unknown and becomes an explicit null below, so the value is null in memory and not
  // only once dumped.
  double left = SecondsLeft(u);
  return {
      {"path", LocalPath(u)},
      {"uploadState", State::UploadState_Name(u.upload_state())},
      {"progressPercentage", u.progress_percentage()},
      {"bytesSent", u.bytes_sent()},
      {"bytesTotal", u.bytes_total()},
      {"rateBytesPerSecond", u.rate_bytes_per_second()},
      {"secondsLeft",
       std::isfinite(left) ? nlohmann::ordered_json(left) : nlohmann::ordered_json(nullptr)},
      {"startTime", timeJson(u.has_start_time(), u.start_time())},
      {"endTime", timeJson(u.has_end_time(), u.end_time())},
      {"uploadId", u.upload_id()},
      {"partsRecorded", u.parts_recorded()},
      {"partsTotal", u.parts_total()},
      {"resumable", u.resumable()},
      {"error", u.error()},
      {"running", u.running()},
      {"recordName", u.record_name()},
      {"storageUri", u.storage_uri()},
      {"filename", u.filename()},
  };
}

nlohmann::ordered_json UploadsJson(const Uploads& uploads) {
  // An explicit array, so that an empty list gives [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Upload& u : uploads) list.push_back(UploadJson(u));
  return {{"uploads", std::move(list)}};
}

// Goes by the running flag, not the state; an empty list gives false.
bool AnyRunning(const Uploads& uploads) {
  return std::any_of(uploads.begin(), uploads.end(), [](const Upload& u) { return u.running(); });
}

}  // namespace wukctl
