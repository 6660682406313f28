// The state machine shared by the blockers that set DNS servers per network
// service (macOS services through `networksetup`, Linux links through
// `resolvectl`). Subclasses only say how to list, read and set.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkgs/dnsblock/dnsblock.h"

namespace dnsblock {

using Servers = std::vector<std::string>;

// A blocker that the address watcher drives.
class WatchedBlocker : public DnsBlock {
 public:
  // Re-applies blocking for an address change on `interface_name`, unless it
  // is a virtual tunnel interface. Returns whether it acted.
  virtual bool ProcessAddressChange(const std::string& interface_name) = 0;
};

class ServiceDnsBlocker : public WatchedBlocker {
 public:
  errors::Error Start(const std::string& name) override;
  errors::Error Stop() override;
  // Re-applies blocking after a network change; does nothing while off.
  errors::Error OnInterfaceUpdate();
  bool ProcessAddressChange(const std::string& interface_name) override;

 protected:
  // The services that carry the default route, in the system's order.
  virtual errors::Result<std::vector<std::string>> ActiveServices() = 0;
  // The servers set on one service; empty when none are set or on failure.
  virtual Servers GetServers(const std::string& service) = 0;
  // Sets one service's servers; an empty list clears them. Failures are not
  // detected: the other services are still handled.
  virtual void SetServers(const Servers& servers, const std::string& service) = 0;

 private:
  errors::Result<std::map<std::string, Servers>> ShowDns();
  errors::Error SetDns(const Servers& servers);
  errors::Error Restore();  // requires lock_

  // Guards orig_ and serialises every DNS change, external commands included.
  std::mutex lock_;
  // What each service had when blocking began; absent means blocking is off.
  std::optional<std::map<std::string, Servers>> orig_;
};

// "[a b c]": how lists appear in log lines.
std::string FormatList(const std::vector<std::string>& items);

}  // namespace dnsblock
