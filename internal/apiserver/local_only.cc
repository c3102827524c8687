/*
 * Builds the daemon's admission rules once and hands them out as a shared const object. The
 * refusal callback stored in them owns the log throttle, so its counts last as long as the rules
 * do.
 */
#include "internal/apiserver/local_only.h"

#include <unistd.h>

#include "lib/base/format.h"
#include "lib/http/log_throttle.h"
#include "lib/log/log.h"

namespace wukd::apiserver {

std::shared_ptr<const http::Admission> NewLocalOnlyAdmission(
    std::string_view listen_host, const std::vector<std::string>& allowed_hosts) {
  http::Admission::Rules rules;
  rules.allowed_hosts = allowed_hosts;
  rules.allowed_hosts.emplace_back(listen_host);
  // The effective uid is read once, here; 0 admits root beside it.
  rules.loopback_accounts = {static_cast<std::uint32_t>(geteuid()), 0};
  // A flood of refused requests must not wash the log away: the first of
  // each source and reason in 10 s is logged, the rest counted.
  auto throttle = std::make_shared<http::LogThrottle>(
      [](std::string_view line) { logging::Warnf("%s", std::string(line)); },
      http::LogThrottle::Options{.overflow = [](std::string_view n, int s) {
        return base::Sprintf("Refused %s more requests from other peers in the last %d s", n, s);
      }});
  rules.on_refusal = [throttle](const http::Refusal& r) {
    std::string source = r.Source();
    std::string reason(r.Reason());
    // Source and reason together form the key, so one peer refused for two reasons gets two first
    // lines and two counts. The lambda copies its texts and so does not depend on `r`.
    bool first = throttle->Admit(
        source + " " + reason,
        [source, reason, account = r.uid.has_value()](std::string_view n, int s) {
          if (account)
            return base::Sprintf("Refused %s more requests from %s in the last %d s", n, source, s);
          return base::Sprintf("Refused %s more requests from %s in the last %d s: %s", n, source,
                               s, reason);
        });
    if (first) {
      logging::WithField("peer", r.remote_address).Warnf("Refused request: %s", r.Describe());
    }
  };
  return std::make_shared<const http::Admission>(std::move(rules));
}

}  // namespace wukd::apiserver
