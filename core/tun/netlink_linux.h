// A small rtnetlink (NETLINK_ROUTE) client: build a request, send it and
// read the kernel's acknowledgement or dump. Blocking; the kernel answers
// at once, so it runs on the I/O thread.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/net/asio.h"

namespace core::tun::netlink {

// One request: a netlink header, a fixed family header, then attributes.
class Message {
 public:
  Message(uint16_t type, uint16_t flags);
  // Appends the fixed header (ifinfomsg, ifaddrmsg, rtmsg); call once, first.
  template <typename T>
  T& Fixed() {
    std::size_t at = Grow(sizeof(T));
    return *reinterpret_cast<T*>(buf_.data() + at);
  }
  void Attr(uint16_t type, const void* data, std::size_t len);
  void AttrU32(uint16_t type, uint32_t value) { Attr(type, &value, sizeof value); }
  void AttrAddress(uint16_t type, const asio::ip::address& ip);
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }

 private:
  std::size_t Grow(std::size_t len);
  std::vector<uint8_t> buf_;
};

// The attributes after a message's fixed header, by type (the last wins).
std::map<uint16_t, std::span<const uint8_t>> Attributes(const nlmsghdr* msg, std::size_t fixed_len);

class Socket {
 public:
  // Opens a route socket; `groups` subscribes to multicast groups (monitor).
  explicit Socket(uint32_t groups = 0);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Sends the request with NLM_F_ACK and returns the kernel's answer.
  error_code Request(Message& msg);
  // Sends a dump request and calls `each` for every answer message.
  error_code Dump(Message& msg, const std::function<void(const nlmsghdr*)>& each);

 private:
  error_code Send(Message& msg);
  int fd_ = -1;
  uint32_t seq_ = 1;
};

}  // namespace core::tun::netlink
