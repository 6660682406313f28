/*
 * Builds the Linux blocker from default options; the registry is unused.
 */
#include "pkgs/dnsblock/dnsblock.h"
#include "pkgs/dnsblock/dnsblock_linux.h"

namespace dnsblock {

errors::Result<std::shared_ptr<DnsBlock>> NewBlockerService(registry::Registry& /*registry*/) {
  return NewLinuxBlocker(LinuxOptions{});
}

}  // namespace dnsblock
