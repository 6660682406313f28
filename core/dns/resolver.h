// Name resolution for rules, outbounds and DNS clients of the core.
//
// Without a "dns" section (or with "enable": false) names are answered from
// the profile's "hosts", then by the system resolver. Exchange() answers DNS
// queries in wire format the same way, so the "dns" outbound and hijacked
// queries always get an answer.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dns/message.h"
#include "core/net/asio.h"

namespace core::dns {

class Resolver {
 public:
  // `hosts` maps a name to an address text; `ipv6` false drops IPv6 answers.
  Resolver(nlohmann::ordered_json hosts, bool ipv6);

  // The addresses of a name (or of an IP literal itself). Sets ec when none.
  // Never answers a fake address: a DIRECT dial gets the real one.
  awaitable<std::vector<asio::ip::address>> Resolve(const std::string& host, error_code& ec);

  // The answer from "hosts" or an IP literal, without a query.
  std::vector<asio::ip::address> Lookup(const std::string& host) const;

  // Answers one DNS query in wire format from this resolver (hosts, fake-ip,
  // cache, upstreams); on failure a SERVFAIL answer to the same id. Never throws.
  awaitable<std::string> Exchange(std::string_view query);

  // The domain name a fake-ip address stands for, when it is one of ours.
  std::optional<std::string> FakeIpHost(const asio::ip::address& addr) const;

 private:
  awaitable<Message> Answer(const Message& query);
  awaitable<Message> AnswerFromSystem(const Message& query);

  std::map<std::string, asio::ip::address> hosts_;
  bool ipv6_;
};

}  // namespace core::dns
