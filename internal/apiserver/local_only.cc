#include "internal/apiserver/local_only.h"

#include <unistd.h>

#include "lib/log/log.h"

namespace wukd::apiserver {

std::shared_ptr<const http::Admission> NewLocalOnlyAdmission(
    std::string_view listen_host, const std::vector<std::string>& allowed_hosts) {
  http::Admission::Rules rules;
  rules.allowed_hosts = allowed_hosts;
  rules.allowed_hosts.emplace_back(listen_host);
  rules.loopback_accounts = {static_cast<std::uint32_t>(geteuid()), 0};
  rules.on_refusal = [](const http::Refusal& r) {
    logging::WithField("peer", r.remote_address).Warnf("Refused request: %s", r.Describe());
  };
  return std::make_shared<const http::Admission>(std::move(rules));
}

}  // namespace wukd::apiserver
