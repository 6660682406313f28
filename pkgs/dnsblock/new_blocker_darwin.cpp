#include "pkgs/dnsblock/dnsblock.h"
#include "pkgs/dnsblock/dnsblock_darwin.h"

namespace dnsblock {

// The routing-socket watcher (AF_ROUTE) is Apple-only and not part of this
// build; on macOS the blocker works without re-apply on network changes.
errors::Result<std::shared_ptr<DnsBlock>> NewBlockerService(registry::Registry& /*registry*/) {
  return std::shared_ptr<DnsBlock>(std::make_shared<darwinDnsBlocker>());
}

}  // namespace dnsblock
