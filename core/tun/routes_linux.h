// The routes TUN adds into its device, remembered exactly, so that turning
// it off removes what it added and nothing else.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/net/asio.h"
#include "core/tun/netlink_linux.h"

namespace core::tun {

struct Prefix {
  asio::ip::address ip;
  int length = 0;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};
std::string ToString(const Prefix& p);  // "1.0.0.0/8"

// Parses "a.b.c.d/n" or "x::y/n" (host bits must be zero). nullopt when not.
std::optional<Prefix> ParsePrefix(std::string_view text);

class RouteSet {
 public:
  explicit RouteSet(netlink::Socket& nl) : nl_(nl) {}
  ~RouteSet() { RemoveAll(); }
  // Adds a route for `prefix` through the interface into the main table.
  error_code Add(int ifindex, const Prefix& prefix);
  // Removes every route Add added, newest first; a route already gone (for
  // example with its device) is fine.
  void RemoveAll();
  const std::vector<Prefix>& added() const { return added_; }

 private:
  error_code Change(int type, int flags, int ifindex, const Prefix& prefix);
  netlink::Socket& nl_;
  int ifindex_ = 0;
  std::vector<Prefix> added_;
};

}  // namespace core::tun
