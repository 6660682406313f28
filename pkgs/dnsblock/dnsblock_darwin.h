// The macOS blocker: network services as `networksetup` lists them, DNS read
// and set with `networksetup`, the default-route test `netstat -nr | grep
// <device>` with the two programs joined by a pipe (no shell).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkgs/dnsblock/service_blocker.h"

namespace dnsblock {

// One network service as "networksetup -listnetworkserviceorder" lists it.
struct NetworkType {
  std::string Name;  // what networksetup takes
  std::string HardwarePort;
  std::string Device;  // BSD device name, e.g. en0
  const std::string& String() const { return Name; }
  bool operator==(const NetworkType&) const = default;
};

// The services in the listing's order; an entry whose first line does not
// start with a number in parentheses (a disabled service) is not listed.
std::vector<NetworkType> ParseFromText(const std::string& text);

// The programs run; tests point these at the stand-ins under tools/fakes.
struct DarwinTools {
  std::string networksetup = "networksetup";
  std::string netstat = "netstat";
  std::string grep = "grep";
};

class darwinDnsBlocker : public ServiceDnsBlocker {
 public:
  explicit darwinDnsBlocker(DarwinTools tools = {}) : tools_(std::move(tools)) {}

  // The listed services whose device carries a default route.
  errors::Result<std::vector<NetworkType>> NetworkTypes();
  // Succeeds when the service's device carries a default route.
  errors::Error TestNetwork(const NetworkType& network);

 protected:
  errors::Result<std::vector<std::string>> ActiveServices() override;
  Servers GetServers(const std::string& service) override;
  void SetServers(const Servers& servers, const std::string& service) override;

 private:
  DarwinTools tools_;
};

}  // namespace dnsblock
