// The daemon's local-only rules for its server front: which Host and Origin
// values it answers to and which accounts may call it from this machine, and
// the warning lines for the requests it refuses: the first of each source and
// reason in 10 s ("Refused request: connection from uid 1005, not an allowed
// account"), then how many more came ("Refused 35,211 more requests from uid
// 1005 in the last 10 s").
//
//   http::ServerOptions options;
//   options.admission = wukd::apiserver::NewLocalOnlyAdmission(host, settings.allowedHosts);
//
// Served: hosts that are IP literals, "localhost", the listen host and the
// names of WUKD_ALLOWED_HOSTS; origins on loopback or on those names; peers
// on this machine of the daemon's own account or root, and peers on others. The rules themselves
// live in lib/http/admission.h.
//
// Safe from any thread; the admission it returns is immutable.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/admission.h"

namespace wukd::apiserver {

// `listen_host` is the host part of the listen address as ParseTCPName gives
// it ("127.0.0.1", "[::1]", "box.lan", ""); `allowed_hosts` the extra names.
std::shared_ptr<const http::Admission> NewLocalOnlyAdmission(
    std::string_view listen_host, const std::vector<std::string>& allowed_hosts);

}  // namespace wukd::apiserver
