// The Linux blockers and the netlink address watcher. The services are the
// network links that carry a default route. With systemd-resolved running,
// each link's servers are read and set with `resolvectl`; otherwise the
// system's resolv.conf is rewritten and later restored byte for byte.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkgs/dnsblock/service_blocker.h"

namespace dnsblock {

// Links with a default route, from the texts of /proc/net/route and
// /proc/net/ipv6_route, in first-seen order, without "lo".
std::vector<std::string> DefaultRouteLinks(std::string_view ipv4_routes,
                                           std::string_view ipv6_routes);
// The same for the calling thread's network namespace.
std::vector<std::string> ReadDefaultRouteLinks();

// resolv.conf text with every "nameserver" line replaced by one
// "nameserver 1.0.0.1" (where the first one stood); other lines are kept.
std::string BlockedResolvConf(std::string_view original);

// The servers in the output of "resolvectl dns <link>".
std::vector<std::string> ParseResolvectlDns(std::string_view text);

using LinkLister = std::function<std::vector<std::string>()>;

// Rewrites one resolv.conf file in place (it may be a bind mount or a
// symbolic link's target). While blocking is on and a link carries a default
// route, the file holds only our server; Stop writes back the saved bytes,
// unless somebody else replaced the file meanwhile (then theirs is newer).
class resolvConfBlocker : public WatchedBlocker {
 public:
  explicit resolvConfBlocker(std::string path = "/etc/resolv.conf",
                             LinkLister links = ReadDefaultRouteLinks);
  errors::Error Start(const std::string& name) override;
  errors::Error Stop() override;
  bool ProcessAddressChange(const std::string& interface_name) override;

 private:
  errors::Error Apply();    // requires lock_
  errors::Error Restore();  // requires lock_

  const std::string path_;
  const LinkLister links_;
  struct Saved {
    std::string original;  // the file as it was before we wrote it
    std::string written;   // what we wrote
  };
  std::mutex lock_;  // guards on_ and saved_, serialises file changes
  bool on_ = false;
  std::optional<Saved> saved_;
};

// Per-link servers through systemd-resolved; an empty list reverts the link.
class resolvedDnsBlocker : public ServiceDnsBlocker {
 public:
  explicit resolvedDnsBlocker(std::string resolvectl = "resolvectl",
                              LinkLister links = ReadDefaultRouteLinks)
      : resolvectl_(std::move(resolvectl)), links_(std::move(links)) {}

 protected:
  errors::Result<std::vector<std::string>> ActiveServices() override;
  Servers GetServers(const std::string& service) override;
  void SetServers(const Servers& servers, const std::string& service) override;

 private:
  const std::string resolvectl_;
  const LinkLister links_;
};

// An interface address added or removed, as the kernel announces it.
struct AddressEvent {
  bool added = false;
  int index = 0;
  std::string label;  // IFA_LABEL; empty for IPv6 addresses
};

// The address messages in one netlink datagram; other messages are skipped.
std::vector<AddressEvent> ParseAddressMessages(std::span<const unsigned char> bytes);

// Watches interface address changes on a netlink route socket (of the
// network namespace of the thread that starts it) on a thread of its own,
// calling `on_change` with the interface name for each.
class NetlinkWatcher {
 public:
  explicit NetlinkWatcher(std::function<void(const std::string&)> on_change);
  ~NetlinkWatcher();  // stops and joins the thread
  // Opens the socket and starts the thread; on failure nothing runs.
  errors::Error Start();

 private:
  void Loop();

  std::function<void(const std::string&)> on_change_;
  int socket_ = -1;
  int stop_event_ = -1;
  std::thread thread_;
};

struct LinuxOptions {
  std::string resolv_conf = "/etc/resolv.conf";
  std::string resolvectl = "resolvectl";
  // Present while systemd-resolved runs.
  std::string resolved_socket = "/run/systemd/resolve/io.systemd.Resolve";
  LinkLister links = ReadDefaultRouteLinks;
  bool watch = true;
};

// The resolvectl blocker when systemd-resolved runs, else the resolv.conf
// one; with `watch`, its address watcher runs as long as it lives.
std::shared_ptr<DnsBlock> NewLinuxBlocker(LinuxOptions options);

}  // namespace dnsblock
