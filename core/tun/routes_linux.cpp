/*
 * Parses and prints network prefixes, and adds or removes kernel routes through a netlink socket.
 * ParsePrefix accepts only an address, a slash and a length that fits the family, with every host
 * bit zero. RouteSet::Add sends an exclusive create request through Change and records each prefix
 * that succeeded. RemoveAll walks that record newest first, sends delete requests, and treats a
 * route that is already gone as done. The destructor calls RemoveAll.
 */
#include "core/tun/routes_linux.h"

#include <linux/rtnetlink.h>

#include <charconv>

#include "core/log/log.h"

namespace core::tun {

std::string ToString(const Prefix& p) { return p.ip.to_string() + "/" + std::to_string(p.length); }

std::optional<Prefix> ParsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  error_code ec;
  auto ip = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  int length = -1;
  auto digits = text.substr(slash + 1);
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (err != std::errc() || end != digits.data() + digits.size() || digits.empty())
    return std::nullopt;
  const int bits = ip.is_v4() ? 32 : 128;
  if (length < 0 || length > bits) return std::nullopt;
  // Host bits must be zero: "10.0.0.1/8" is a mistake, not a network.
  std::vector<uint8_t> bytes;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    bytes.assign(b.begin(), b.end());
  } else {
    auto b = ip.to_v6().to_bytes();
    bytes.assign(b.begin(), b.end());
  }
  for (int bit = length; bit < bits; ++bit) {
    if (bytes[bit / 8] & (0x80 >> (bit % 8))) return std::nullopt;
  }
  return Prefix{ip, length};
}

error_code RouteSet::Change(int type, int flags, int ifindex, const Prefix& prefix) {
  netlink::Message msg(static_cast<uint16_t>(type), static_cast<uint16_t>(flags));
  auto& rt = msg.Fixed<rtmsg>();
  rt.rtm_family = prefix.ip.is_v4() ? AF_INET : AF_INET6;
  rt.rtm_dst_len = static_cast<uint8_t>(prefix.length);
  rt.rtm_table = RT_TABLE_MAIN;
  rt.rtm_protocol = RTPROT_BOOT;
  rt.rtm_scope = RT_SCOPE_LINK;
  rt.rtm_type = RTN_UNICAST;
  msg.AttrAddress(RTA_DST, prefix.ip);
  msg.AttrU32(RTA_OIF, static_cast<uint32_t>(ifindex));
  return nl_.Request(msg);
}

error_code RouteSet::Add(int ifindex, const Prefix& prefix) {
  // EXCL: a route of someone else's with the same key is never taken over.
  auto ec = Change(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, ifindex, prefix);
  if (!ec) {
    // Only the latest index is kept, and RemoveAll uses it for every recorded prefix.
    ifindex_ = ifindex;
    added_.push_back(prefix);
  }
  return ec;
}

void RouteSet::RemoveAll() {
  for (auto it = added_.rbegin(); it != added_.rend(); ++it) {
    auto ec = Change(RTM_DELROUTE, 0, ifindex_, *it);
    // ESRCH (no such route) and ENODEV (no such device) mean the route is already gone, so they
    // are skipped without a warning.
    if (ec && ec.value() != ESRCH && ec.value() != ENODEV)
      log::Warnf("tun: remove route {}: {}", ToString(*it), ec.message());
  }
  added_.clear();
}

}  // namespace core::tun
