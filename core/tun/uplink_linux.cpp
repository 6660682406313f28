/*
 * Finds the uplink by dumping the main routing table over netlink and taking the default unicast
 * route with the lowest priority, trying IPv4 before IPv6 and skipping one excluded interface.
 * UplinkWatcher keeps a State shared with a watch coroutine, so the loop can outlive the watcher
 * object. That coroutine waits for the route-monitor socket to become readable, drains its
 * notices, re-reads the whole table and calls `changed` only when a new, non-empty name differs
 * from the stored one. Stop sets the stop flag and closes the descriptor, which ends the pending
 * wait.
 */
#include "core/tun/uplink_linux.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "core/log/log.h"
#include "core/tun/netlink_linux.h"

namespace core::tun {
namespace {

struct DefaultRoute {
  int ifindex = 0;
  uint32_t priority = 0;
};

// Reads a 32-bit attribute in host order; an attribute shorter than four bytes yields 0 instead of
// reading past its end.
uint32_t U32(std::span<const uint8_t> b) {
  uint32_t v = 0;
  if (b.size() >= sizeof v) std::memcpy(&v, b.data(), sizeof v);
  return v;
}

// The interface of one route message, also for a multipath route's first hop.
int OutInterface(const std::map<uint16_t, std::span<const uint8_t>>& attrs) {
  if (auto it = attrs.find(RTA_OIF); it != attrs.end()) return static_cast<int>(U32(it->second));
  if (auto it = attrs.find(RTA_MULTIPATH);
      it != attrs.end() && it->second.size() >= sizeof(rtnexthop)) {
    rtnexthop hop;
    std::memcpy(&hop, it->second.data(), sizeof hop);
    return hop.rtnh_ifindex;
  }
  // 0 is never a valid interface index, so callers take it as "no interface".
  return 0;
}

std::optional<DefaultRoute> BestDefault(netlink::Socket& nl, int family, int exclude) {
  netlink::Message msg(RTM_GETROUTE, NLM_F_DUMP);
  msg.Fixed<rtmsg>().rtm_family = static_cast<uint8_t>(family);
  std::optional<DefaultRoute> best;
  nl.Dump(msg, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    auto* rt = reinterpret_cast<const rtmsg*>(NLMSG_DATA(h));
    // A zero-length destination prefix marks a default route; blackhole, unreachable and other
    // non-unicast defaults are ignored.
    if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
    auto attrs = netlink::Attributes(h, sizeof(rtmsg));
    uint32_t table = rt->rtm_table;
    // RTA_TABLE takes precedence because rtm_table is only 8 bits and cannot hold table ids above
    // 255.
    if (auto it = attrs.find(RTA_TABLE); it != attrs.end()) table = U32(it->second);
    if (table != RT_TABLE_MAIN) return;
    int oif = OutInterface(attrs);
    if (oif == 0 || oif == exclude) return;
    uint32_t priority = 0;
    if (auto it = attrs.find(RTA_PRIORITY); it != attrs.end()) priority = U32(it->second);
    // A lower metric wins and ties keep the first route seen; for example, metrics 600 and 100
    // give the route with 100.
    if (!best || priority < best->priority) best = DefaultRoute{oif, priority};
  });
  return best;
}

}  // namespace

std::string FindUplink(int exclude_ifindex) {
  netlink::Socket nl;
  if (!nl.ok()) return "";
  for (int family : {AF_INET, AF_INET6}) {
    if (auto best = BestDefault(nl, family, exclude_ifindex)) {
      char name[IF_NAMESIZE] = {};
      // If the name lookup fails, the IPv6 family is tried before giving up with an empty name.
      if (::if_indextoname(static_cast<unsigned>(best->ifindex), name)) return name;
    }
  }
  return "";
}

struct UplinkWatcher::State {
  State(asio::any_io_executor ex, int exclude, std::function<void(const std::string&)> changed)
      : monitor(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE),
        descriptor(ex),
        exclude(exclude),
        changed(std::move(changed)) {}
  netlink::Socket monitor;
  asio::posix::stream_descriptor descriptor;
  int exclude;
  std::function<void(const std::string&)> changed;
  std::string current;
  bool stopped = false;
};

namespace {

awaitable<void> Watch(std::shared_ptr<UplinkWatcher::State> s) {
  std::vector<uint8_t> buf(65536);
  while (!s->stopped) {
    error_code ec;
    co_await s->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                      asio::redirect_error(use_awaitable, ec));
    // Stop closes the descriptor, so a pending wait completes with an error and the coroutine
    // returns without touching the socket again.
    if (ec || s->stopped) co_return;
    // Drain the notices; what they say is re-read from the table as a whole.
    while (::recv(s->monitor.fd(), buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
    }
    std::string now = FindUplink(s->exclude);
    // With no default route left, the last uplink stays: unbound sockets
    // would otherwise loop into our own device.
    if (!now.empty() && now != s->current) {
      log::Infof("tun: uplink interface changed from \"{}\" to \"{}\"", s->current, now);
      s->current = now;
      s->changed(now);
    }
  }
}

}  // namespace

UplinkWatcher::UplinkWatcher(asio::any_io_executor ex, int exclude_ifindex,
                             std::function<void(const std::string&)> changed)
    : state_(std::make_shared<State>(ex, exclude_ifindex, std::move(changed))) {
  // Set before the monitor check, so current() reports the start uplink even when route changes
  // cannot be followed.
  state_->current = FindUplink(exclude_ifindex);
  if (!state_->monitor.ok()) {
    log::Warnf("tun: cannot follow route changes: {}", std::strerror(errno));
    return;
  }
  // The descriptor only waits for readiness; the socket keeps owning the fd.
  state_->descriptor.assign(::dup(state_->monitor.fd()));
  asio::co_spawn(ex, Watch(state_), asio::detached);
}

UplinkWatcher::~UplinkWatcher() { Stop(); }

const std::string& UplinkWatcher::current() const { return state_->current; }

void UplinkWatcher::Stop() {
  state_->stopped = true;
  error_code ec;
  state_->descriptor.close(ec);
}

}  // namespace core::tun
