/*
 * Runs the shared start, stop and re-apply cycle on top of the subclass hooks. Start stores each
 * active service's servers in orig_ and then sets the block server. Stop puts the stored lists
 * back. A network change restores, takes a fresh snapshot and blocks again. The public entry
 * points take lock_; ShowDns, SetDns and Restore take no lock and rely on their callers.
 */
#include "pkgs/dnsblock/service_blocker.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "pkgs/logging/logging.h"

namespace dnsblock {

// An empty list gives "[]".
std::string FormatList(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

// Only a failure to list services is an error; a service whose servers cannot be read shows as an
// empty list.
errors::Result<std::map<std::string, Servers>> ServiceDnsBlocker::ShowDns() {
  auto services = ActiveServices();
  if (!services.ok()) return services.error();
  std::map<std::string, Servers> shown;
  for (const auto& service : *services) shown[service] = GetServers(service);
  return shown;
}

errors::Error ServiceDnsBlocker::SetDns(const Servers& servers) {
  auto services = ActiveServices();
  if (!services.ok()) return services.error();
  for (const auto& service : *services) SetServers(servers, service);
  return {};
}

// A second Start stores the already blocked lists; Restore then finds the block server in them and
// clears those services.
errors::Error ServiceDnsBlocker::Start(const std::string& /*name*/) {
  std::lock_guard guard(lock_);
  auto shown = ShowDns();
  if (!shown.ok()) return shown.error();
  orig_ = std::move(shown).value();
  // orig_ is already set here, so blocking counts as on even if setting the servers fails.
  return SetDns({std::string(kBlockServer)});
}

errors::Error ServiceDnsBlocker::Restore() {
  if (!orig_) return {};
  auto services = ActiveServices();
  if (!services.ok()) return services.error();
  // Every active service is cleared first, so a service that appeared after the snapshot does not
  // keep the block server.
  for (const auto& service : *services) SetServers({}, service);
  for (const auto& [service, saved] : *orig_) {
    logging::Infof("set dns {} -> {}", service, FormatList(saved));
    // A saved list that holds our own server dates from an earlier blocking
    // that was never undone: the network's automatic servers are the best guess.
    bool ours = std::find(saved.begin(), saved.end(), kBlockServer) != saved.end();
    SetServers(ours ? Servers{} : saved, service);
  }
  orig_.reset();
  return {};
}

errors::Error ServiceDnsBlocker::Stop() {
  std::lock_guard guard(lock_);
  return Restore();
}

errors::Error ServiceDnsBlocker::OnInterfaceUpdate() {
  std::lock_guard guard(lock_);
  if (!orig_) return {};
  (void)Restore();
  auto shown = ShowDns();
  if (!shown.ok()) return shown.error();
  // This snapshot is taken after the restore, so it holds the network's servers and not the block
  // server.
  orig_ = std::move(shown).value();
  return SetDns({std::string(kBlockServer)});
}

bool ServiceDnsBlocker::ProcessAddressChange(const std::string& interface_name) {
  // A tunnel interface returns false without logging or touching DNS.
  if (IsTunnelInterface(interface_name)) return false;
  logging::Infof("netmon interface update {}", interface_name);
  (void)OnInterfaceUpdate();
  logging::Infof("interface update done");
  return true;
}

}  // namespace dnsblock
