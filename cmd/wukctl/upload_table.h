// The daemon's upload records (UploadService's Upload) as wukctl shows them:
// the table of `wukctl ls` and `wukctl watch`, its figures (percentage, rate,
// time left) and the JSON form of --json. Pure functions, safe from any
// thread.
//
//   std::fputs(UploadTable(resp.uploads(), /*columns=*/0).c_str(), stdout);
//   std::puts(UploadsJson(resp).dump().c_str());
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <nlohmann/json.hpp>
#include <string>

#include "veltora/wukd/v1alpha1/services/upload.pb.h"

namespace wukctl {

using Upload = veltora::wukd::v1alpha1::services::Upload;
using Uploads = google::protobuf::RepeatedPtrField<Upload>;

// The local path of a record: its path without the leading "files/" of a
// request name, should the daemon report it in that form.
std::string LocalPath(const Upload& u);

// The share of the file that reached the store, 0 to 100: from the bytes
// sent when the size is known, else the daemon's percentage; 100 once ACTIVE.
double PercentDone(const Upload& u);

// Seconds until the upload ends at its current rate; NaN unless it runs
// with a known rate and size.
double SecondsLeft(const Upload& u);

// A table with a header line and one line per upload, in the given order:
//   STATE          DONE      SIZE        RATE      ETA  PATH
//   TRANSMITTING  31.25%  64.0 MiB  5.0 MiB/s      8s  /data/a.bin
// "--" stands for what is unknown (a rate or time left unless running). With
// columns > 0 every line is cut to fit (columns - 1): the path loses its
// beginning, shown as "...". No uploads at all: "No uploads.\n". With
// `destinations`, an upload whose destination the daemon knows gets a line
// below its own: "  to storage://BUCKET/KEY  record warehouses/W/...".
std::string UploadTable(const Uploads& uploads, int columns, bool destinations = false);

// One record as JSON, the API's field names in camelCase: path (LocalPath),
// uploadState (its name), progressPercentage, bytesSent, bytesTotal,
// rateBytesPerSecond, secondsLeft (null when unknown), startTime and endTime
// (RFC 3339, null when unset), uploadId, partsRecorded, partsTotal,
// resumable, error, running, recordName, storageUri, filename.
nlohmann::ordered_json UploadJson(const Upload& u);
// {"uploads": [UploadJson...]}.
nlohmann::ordered_json UploadsJson(const Uploads& uploads);

// Whether any upload runs in the daemon now.
bool AnyRunning(const Uploads& uploads);

}  // namespace wukctl
