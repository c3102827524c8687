// The daemon's build identity as a Version message.
//
// The five values are fixed when the daemon is built (see BuildInfo) and never
// change at run time. GetVersion builds a fresh message from them on each
// call:
//
//   veltora::common::Version v = wukd::version::GetVersion();
//   v.title();  // "v0.0.0" unless the build set another version
//
// Thread-safe: the functions only read constants and the clock.
#pragma once

#include <string_view>

#include "google/protobuf/timestamp.pb.h"
#include "lib/base/error.h"
#include "veltora/common/version.pb.h"

namespace wukd::version {

// The build-time values.
struct BuildInfo {
  std::string_view version;       // release version text
  std::string_view buildDate;     // build instant, RFC 3339
  std::string_view gitCommit;     // source revision hash
  std::string_view gitTag;        // source revision tag
  std::string_view gitTreeState;  // source tree state at build time
};

// The values this binary was built with.
const BuildInfo& Build();

// The version record of this build: title, create_time from the build date
// (the current time when the date does not parse), commit, tag, tree state.
veltora::common::Version GetVersion();

// The same record for any set of build values.
veltora::common::Version VersionFrom(const BuildInfo& info);

// Parses an RFC 3339 date and time: YYYY-MM-DD, "T", hh:mm:ss, an optional
// fraction (a dot and digits), then "Z" or a sign with hh:mm. Anything else is
// an error. The result is the instant in UTC.
base::Result<google::protobuf::Timestamp> parseDateStringToTimestamp(std::string_view text);

}  // namespace wukd::version
