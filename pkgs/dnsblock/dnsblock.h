// The DNS blocker: while the proxy core's virtual interface is up, the DNS
// servers of every network service that carries the default route are
// replaced by the single server "1.0.0.1"; Stop puts back what each service
// had. A watcher re-applies blocking after interface address changes, so a
// service that comes up while blocking is on is covered too.
//
// Implementations: darwinDnsBlocker (macOS, `networksetup`), and on Linux
// systemd-resolved per link (`resolvectl`) or /etc/resolv.conf rewritten and
// restored byte for byte. NewBlockerService picks the one for the host.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkgs/errors/errors.h"

namespace registry {
class Registry;
}

namespace dnsblock {

// The server every blocked service is pointed at.
inline constexpr std::string_view kBlockServer = "1.0.0.1";

class DnsBlock {
 public:
  virtual ~DnsBlock() = default;
  // Switches blocking on (again: the saved servers are read afresh). `name`
  // names the caller and is not used.
  virtual errors::Error Start(const std::string& name) = 0;
  // Switches blocking off and restores the saved servers. Without a Start
  // it changes nothing and succeeds.
  virtual errors::Error Stop() = 0;
};

// The host's blocker with its address watcher running. Never fails.
errors::Result<std::shared_ptr<DnsBlock>> NewBlockerService(registry::Registry& registry);

// Splits `text` on `separator` and keeps, in order, the pieces `keep` accepts.
std::vector<std::string> SplitFilter(std::string_view text, std::string_view separator,
                                     const std::function<bool(const std::string&)>& keep);

// True when `name` without its trailing decimal digits is "utun": address
// changes on such virtual tunnel interfaces never trigger a re-apply.
bool IsTunnelInterface(std::string_view name);

// True for a literal IPv4 or IPv6 address.
bool IsIpAddress(const std::string& text);

}  // namespace dnsblock
