/*
 * Watches kernel route-netlink notices of IPv4 and IPv6 address changes and hands each changed
 * interface's name to a callback on a thread of its own. Start binds the socket to the address
 * groups, makes an eventfd for stopping and only then starts the thread running Loop. Loop polls
 * both descriptors, parses each received datagram with ParseAddressMessages and turns every event
 * into one name. The destructor signals the eventfd and joins before closing either descriptor, so
 * the thread never polls a closed one.
 */
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkgs/dnsblock/dnsblock_linux.h"
#include "pkgs/logging/logging.h"

namespace dnsblock {

// Skips messages that are not address additions or removals, and ones too short to hold an
// ifaddrmsg. The label stays empty when the IFA_LABEL attribute is absent; if several appear, the
// last one wins.
std::vector<AddressEvent> ParseAddressMessages(std::span<const unsigned char> bytes) {
  std::vector<AddressEvent> events;
  // The netlink macros walk a mutable pointer and a signed remaining length.
  auto* nh = reinterpret_cast<const nlmsghdr*>(bytes.data());
  int len = static_cast<int>(bytes.size());
  // NLMSG_OK stops at a header that does not fit in the remaining length, so a truncated tail of
  // the buffer is ignored.
  for (; NLMSG_OK(nh, static_cast<unsigned>(len)); nh = NLMSG_NEXT(nh, len)) {
    if (nh->nlmsg_type != RTM_NEWADDR && nh->nlmsg_type != RTM_DELADDR) continue;
    if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
    auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(nh));
    AddressEvent event{nh->nlmsg_type == RTM_NEWADDR, static_cast<int>(ifa->ifa_index), ""};
    int attr_len = static_cast<int>(IFA_PAYLOAD(nh));
    for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, attr_len); rta = RTA_NEXT(rta, attr_len)) {
      if (rta->rta_type != IFA_LABEL) continue;
      const char* text = static_cast<const char*>(RTA_DATA(rta));
      // strnlen bounds the copy by the attribute payload, so a label without a terminating NUL
      // cannot run past the attribute.
      event.label.assign(text, strnlen(text, RTA_PAYLOAD(rta)));
    }
    events.push_back(std::move(event));
  }
  return events;
}

NetlinkWatcher::NetlinkWatcher(std::function<void(const std::string&)> on_change)
    : on_change_(std::move(on_change)) {}

// The thread is woken and joined before the descriptors close, because Loop is still polling both
// of them.
NetlinkWatcher::~NetlinkWatcher() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!write(stop_event_, &one, sizeof one);
    thread_.join();
  }
  if (socket_ >= 0) close(socket_);
  if (stop_event_ >= 0) close(stop_event_);
}

errors::Error NetlinkWatcher::Start() {
  socket_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (socket_ < 0) return errors::Errorf("netlink socket: {}", std::strerror(errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Only the address groups are joined, so link and route changes alone deliver no messages.
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return errors::Errorf("netlink bind: {}", std::strerror(errno));
  }
  stop_event_ = eventfd(0, EFD_CLOEXEC);
  if (stop_event_ < 0) return errors::Errorf("eventfd: {}", std::strerror(errno));
  // The thread starts last, so Loop only ever sees descriptors that were opened successfully.
  thread_ = std::thread([this] { Loop(); });
  return {};
}

void NetlinkWatcher::Loop() {
  // Aligned for nlmsghdr because the parser casts the buffer straight to message headers.
  alignas(nlmsghdr) unsigned char buf[8192];
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_event_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logging::Infof("read error {}", std::strerror(errno));
      return;
    }
    // The stop signal is checked before reading, so shutdown wins even when the socket is ready at
    // the same time.
    if (fds[1].revents) return;
    ssize_t n = recv(socket_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0 && errno == ENOBUFS) {
      // Messages were lost: some interface changed, re-apply once.
      on_change_("");
      continue;
    }
    if (n < 0) {
      logging::Infof("read error {}", std::strerror(errno));
      return;
    }
    for (const auto& event : ParseAddressMessages({buf, static_cast<size_t>(n)})) {
      std::string name = event.label;
      char ifname[IF_NAMESIZE] = {};
      // Events without a label get their name from the interface index; if the interface is
      // already gone, the name stays empty.
      if (name.empty() && if_indextoname(static_cast<unsigned>(event.index), ifname)) {
        name = ifname;
      }
      // The label of an IPv4 address may carry an alias suffix ("eth0:1").
      name = name.substr(0, name.find(':'));
      // One call per event, so a datagram carrying three address messages calls the callback three
      // times.
      on_change_(name);
    }
  }
}

}  // namespace dnsblock
