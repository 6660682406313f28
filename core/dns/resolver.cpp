#include "core/dns/resolver.h"

#include <algorithm>

#include "core/net/metadata.h"

namespace core::dns {

Resolver::Resolver(nlohmann::ordered_json hosts, bool ipv6) : ipv6_(ipv6) {
  if (!hosts.is_object()) return;
  for (auto& [name, value] : hosts.items()) {
    if (!value.is_string()) continue;
    if (auto ip = ParseIp(value.get<std::string>())) hosts_[name] = *ip;
  }
}

std::vector<asio::ip::address> Resolver::Lookup(const std::string& host) const {
  if (auto ip = ParseIp(host)) return {*ip};
  if (auto it = hosts_.find(host); it != hosts_.end()) return {it->second};
  return {};
}

awaitable<std::vector<asio::ip::address>> Resolver::Resolve(const std::string& host,
                                                            error_code& ec) {
  ec = {};
  if (auto found = Lookup(host); !found.empty()) co_return found;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto results = co_await resolver.async_resolve(host, "", asio::redirect_error(use_awaitable, ec));
  std::vector<asio::ip::address> out;
  if (ec) co_return out;
  for (const auto& entry : results) {
    auto addr = Unmap(entry.endpoint().address());
    if (addr.is_v6() && !ipv6_) continue;
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  // IPv4 first: most networks reach it, and a failed IPv6 attempt costs a timeout.
  std::stable_partition(out.begin(), out.end(), [](const auto& a) { return a.is_v4(); });
  if (out.empty()) ec = asio::error::host_not_found;
  co_return out;
}

}  // namespace core::dns
