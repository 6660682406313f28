/*
 * Creates and configures the Linux TUN device. OpenTunDevice checks the name and clears a leftover
 * persistent TUN device of that name by attaching and dropping persistence. It then attaches
 * again, creating a fresh device, and returns its nonblocking descriptor. AddAddress and SetLinkUp
 * send rtnetlink requests through a netlink::Socket to assign an address, and to bring the link up
 * with an MTU.
 */
#include "core/tun/device_linux.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/log/log.h"

namespace core::tun {
namespace {

std::string Why(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Attaches to the device `name` (creating it when absent). Returns the
// descriptor or -1 with errno set.
int Attach(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  // IFF_NO_PI drops the packet-information header, so each read returns a bare IP packet.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // No terminator is copied; this relies on ifr being zeroed and on callers passing a name shorter
  // than IFNAMSIZ, as ValidDeviceName requires.
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    // errno is saved because close could overwrite the reason the caller reports.
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

bool ValidDeviceName(std::string_view name) {
  // The name is joined into a /sys path, where "." and ".." would name sysfs directories rather
  // than an interface.
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
      return false;
  }
  return true;
}

int OpenTunDevice(const std::string& name, std::string& error) {
  if (!ValidDeviceName(name)) {
    error = "invalid device name \"" + name + "\"";
    return -1;
  }
  namespace fs = std::filesystem;
  std::error_code fs_ec;
  const fs::path sys = fs::path("/sys/class/net") / name;
  if (fs::exists(sys, fs_ec)) {
    // Only TUN/TAP interfaces have a tun_flags entry in sysfs, so any other interface with this
    // name is refused rather than reused.
    if (!fs::exists(sys / "tun_flags", fs_ec)) {
      error = "an interface named " + name + " exists and is not a TUN device";
      return -1;
    }
    // Only a persistent device nobody holds can be attached here: it is a
    // leftover. Attach, drop persistence and close, so it goes with its routes.
    int stale = Attach(name);
    if (stale < 0) {
      // EBUSY means another process still holds the device open.
      error = errno == EBUSY ? "device " + name + " is in use by another program"
                             : Why(("reuse device " + name).c_str(), errno);
      return -1;
    }
    ::ioctl(stale, TUNSETPERSIST, 0);
    ::close(stale);
    log::Infof("tun: removed leftover device {}", name);
  }
  int fd = Attach(name);
  if (fd < 0) error = Why(("create device " + name).c_str(), errno);
  return fd;
}

error_code AddAddress(netlink::Socket& nl, int ifindex, const asio::ip::address& ip, int prefix) {
  // CREATE with REPLACE lets a repeated call succeed when the address already exists.
  netlink::Message msg(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  auto& ifa = msg.Fixed<ifaddrmsg>();
  ifa.ifa_family = ip.is_v4() ? AF_INET : AF_INET6;
  ifa.ifa_prefixlen = static_cast<uint8_t>(prefix);
  ifa.ifa_index = static_cast<uint32_t>(ifindex);
  ifa.ifa_scope = RT_SCOPE_UNIVERSE;
  msg.AttrAddress(IFA_LOCAL, ip);
  msg.AttrAddress(IFA_ADDRESS, ip);
  // NODAD skips IPv6 duplicate address detection, so the address can be used at once.
  if (ip.is_v6()) msg.AttrU32(IFA_FLAGS, IFA_F_NODAD);
  return nl.Request(msg);
}

error_code SetLinkUp(netlink::Socket& nl, int ifindex, int mtu) {
  netlink::Message msg(RTM_NEWLINK, 0);
  auto& ifi = msg.Fixed<ifinfomsg>();
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = ifindex;
  ifi.ifi_flags = IFF_UP;
  // ifi_change limits the request to the IFF_UP bit; the MTU is set in the same message.
  ifi.ifi_change = IFF_UP;
  msg.AttrU32(IFLA_MTU, static_cast<uint32_t>(mtu));
  return nl.Request(msg);
}

}  // namespace core::tun
