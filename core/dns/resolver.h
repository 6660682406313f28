// Name resolution for rules and outbounds: the profile's "hosts" first, then
// the system resolver. The "dns" section's own servers come with the TUN work.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/net/asio.h"

namespace core::dns {

class Resolver {
 public:
  // `hosts` maps a name to an address text; `ipv6` false drops IPv6 answers.
  Resolver(nlohmann::ordered_json hosts, bool ipv6);

  // The addresses of a name (or of an IP literal itself). Sets ec when none.
  awaitable<std::vector<asio::ip::address>> Resolve(const std::string& host, error_code& ec);

  // The answer from "hosts" or an IP literal, without a query.
  std::vector<asio::ip::address> Lookup(const std::string& host) const;

 private:
  std::map<std::string, asio::ip::address> hosts_;
  bool ipv6_;
};

}  // namespace core::dns
