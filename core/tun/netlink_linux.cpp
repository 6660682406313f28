/*
 * Builds rtnetlink requests in one growing byte buffer whose header length is kept current on
 * every append, and exchanges them with the kernel over a blocking route socket. Send stamps each
 * request with the next sequence number. Dump then reads answers until it meets that number's DONE
 * or ERROR message, or the first answer for a non-dump request, and hands other matching messages
 * to a callback. Request is Dump with an acknowledgement asked for, and Attributes walks the
 * attribute list of a received message.
 */
#include "core/tun/netlink_linux.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace core::tun::netlink {
namespace {

error_code Errno(int e) { return {e, boost::system::system_category()}; }

}  // namespace

Message::Message(uint16_t type, uint16_t flags) {
  // The header's own space comes first, so header() is valid for every later call.
  Grow(NLMSG_HDRLEN);
  header()->nlmsg_type = type;
  header()->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
}

std::size_t Message::Grow(std::size_t len) {
  std::size_t at = buf_.size();
  // Zero padding to NLMSG_ALIGN (4 bytes) keeps each following attribute aligned; for example, an
  // IPv4 address attribute takes RTA_LENGTH(4) = 8 bytes and an IPv6 one takes 20.
  buf_.resize(at + NLMSG_ALIGN(len), 0);
  // Because resize can move the buffer, header() is fetched afresh after it; callers locate the
  // new space by the returned offset, not by a pointer.
  header()->nlmsg_len = static_cast<uint32_t>(buf_.size());
  return at;
}

void Message::Attr(uint16_t type, const void* data, std::size_t len) {
  std::size_t at = Grow(RTA_LENGTH(len));
  auto* rta = reinterpret_cast<rtattr*>(buf_.data() + at);
  rta->rta_type = type;
  // rta_len counts header and data without the padding that Grow added.
  rta->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
  std::memcpy(RTA_DATA(rta), data, len);
}

void Message::AttrAddress(uint16_t type, const asio::ip::address& ip) {
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    Attr(type, b.data(), b.size());
  } else {
    auto b = ip.to_v6().to_bytes();
    Attr(type, b.data(), b.size());
  }
}

std::map<uint16_t, std::span<const uint8_t>> Attributes(const nlmsghdr* msg,
                                                        std::size_t fixed_len) {
  std::map<uint16_t, std::span<const uint8_t>> out;
  // A message too short for its fixed header yields an empty map rather than a read past it.
  if (msg->nlmsg_len < NLMSG_LENGTH(fixed_len)) return out;
  auto* rta = reinterpret_cast<const rtattr*>(reinterpret_cast<const uint8_t*>(NLMSG_DATA(msg)) +
                                              NLMSG_ALIGN(fixed_len));
  // len is what remains after the aligned fixed header; RTA_OK stops at a truncated attribute.
  int len = static_cast<int>(msg->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(fixed_len)));
  for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
    // NLA_TYPE_MASK strips the nested and byte-order flag bits, so the key is the plain attribute
    // type; the spans point into msg and live only as long as its buffer.
    out[rta->rta_type & NLA_TYPE_MASK] = {reinterpret_cast<const uint8_t*>(RTA_DATA(rta)),
                                          RTA_PAYLOAD(rta)};
  }
  return out;
}

Socket::Socket(uint32_t groups) {
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ < 0) return;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = groups;
  // nl_pid stays 0, so the kernel assigns this socket's port id.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

error_code Socket::Send(Message& msg) {
  if (fd_ < 0) return Errno(EBADF);
  // Post-increment gives the first request 1 and the next 2; Dump matches answers against the
  // value stored here.
  msg.header()->nlmsg_seq = seq_++;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // A zero nl_pid in the destination addresses the kernel itself.
  ssize_t n = ::sendto(fd_, msg.header(), msg.header()->nlmsg_len, 0,
                       reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  if (n < 0) return Errno(errno);
  return {};
}

error_code Socket::Request(Message& msg) {
  // With NLM_F_ACK the kernel ends a plain request with an NLMSG_ERROR whose error of 0 means
  // success, which Dump returns as an empty error_code.
  msg.header()->nlmsg_flags |= NLM_F_ACK;
  return Dump(msg, [](const nlmsghdr*) {});
}

error_code Socket::Dump(Message& msg, const std::function<void(const nlmsghdr*)>& each) {
  if (auto ec = Send(msg)) return ec;
  const uint32_t seq = msg.header()->nlmsg_seq;
  const bool dump = msg.header()->nlmsg_flags & NLM_F_DUMP;
  std::vector<uint8_t> buf(32768);
  while (true) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      // A signal interrupting recv is retried rather than reported.
      if (errno == EINTR) continue;
      return Errno(errno);
    }
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;  // a stray answer to an earlier request
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* err = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel stores a negated errno in nlmsgerr, so -EEXIST becomes EEXIST.
        return err->error == 0 ? error_code{} : Errno(-err->error);
      }
      each(h);
      // A non-dump request has one answer message, so the first one with the right sequence number
      // ends the wait.
      if (!dump) return {};
    }
  }
}

}  // namespace core::tun::netlink
