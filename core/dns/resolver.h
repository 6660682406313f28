// Name resolution for rules, outbounds and DNS clients of the core.
//
// Without a "dns" section (or with "enable": false) names are answered from
// the profile's "hosts", then by the system resolver, and Exchange() answers
// DNS queries the same way, so the "dns" outbound and hijacked queries
// always get an answer.
//
// With "dns" enabled a query goes: "hosts"; fake-ip (A answered from the
// pool, AAAA answered empty, unless the name matches "fake-ip-filter"); the
// cache; then the servers of the most specific "nameserver-policy" pattern,
// or else every "nameserver", asked in parallel, the first NOERROR or
// NXDOMAIN reply winning. Only when none of them gives one are the
// "fallback" servers asked the same way. Upstream host names are resolved
// through "default-nameserver" (else the system resolver).
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/dns/cache.h"
#include "core/dns/fakeip.h"
#include "core/dns/message.h"
#include "core/dns/pattern.h"
#include "core/dns/settings.h"
#include "core/dns/upstream.h"
#include "core/net/asio.h"

namespace core::dns {

class Resolver {
 public:
  // Without a "dns" section: `hosts` maps a name to an address text; `ipv6`
  // false drops IPv6 answers.
  Resolver(nlohmann::ordered_json hosts, bool ipv6);
  // With one. `pool` is the fake-ip pool to use (kept across reloads when
  // its range is unchanged); when null and fake-ip is on, a new one is made.
  // `interface_name` is the profile's "interface-name" for upstream sockets.
  Resolver(nlohmann::ordered_json hosts, bool ipv6, Settings settings, std::string interface_name,
           std::shared_ptr<FakeIpPool> pool);

  // Takes new settings at once: queries from now on use them (queries under
  // way finish with the old ones). The fake-ip pool stays when its range is
  // unchanged; the cache starts empty. Everything holding this resolver (the
  // outbounds, the listen server) follows without being rebuilt.
  void Reconfigure(nlohmann::ordered_json hosts, bool ipv6, Settings settings,
                   std::string interface_name);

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
  // The name behind an address this resolver handed out: a fake one, or with
  // "redir-host" a real one from a recent answer (the last name wins).
  std::optional<std::string> HostOf(const asio::ip::address& addr) const;

  bool enabled() const;
  std::shared_ptr<FakeIpPool> fake_ip_pool() const;

  struct State;  // what one configuration decides (resolver.cpp)

 private:
  std::shared_ptr<const State> Current() const;
  awaitable<Message> Answer(const State& st, const Message& query);
  // The real answer from hosts, the cache or the upstreams (never fake).
  awaitable<Message> AnswerReal(const State& st, const Message& query);
  awaitable<Message> AnswerFromUpstreams(const State& st, const Message& query);
  void Remember(const Message& reply);

  mutable std::mutex state_mu_;  // guards state_ (read from other threads)
  std::shared_ptr<const State> state_;
  // redir-host: address -> name from recent answers, bounded.
  mutable std::mutex seen_mu_;
  std::unordered_map<std::string, std::string> seen_;
  std::deque<std::string> seen_order_;
};

}  // namespace core::dns
