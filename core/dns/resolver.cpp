#include "core/dns/resolver.h"

#include <algorithm>

#include "core/log/log.h"
#include "core/net/metadata.h"

namespace core::dns {
namespace {

// TTL of answers that come from "hosts" or the system resolver, which give none.
constexpr uint32_t kLocalTtl = 10;

bool IsAddressType(uint16_t type) { return type == kTypeA || type == kTypeAaaa; }

bool MatchesType(const asio::ip::address& addr, uint16_t type) {
  return type == kTypeA ? addr.is_v4() : addr.is_v6();
}

}  // namespace

Resolver::Resolver(nlohmann::ordered_json hosts, bool ipv6) : ipv6_(ipv6) {
  if (!hosts.is_object()) return;
  for (auto& [name, value] : hosts.items()) {
    if (!value.is_string()) continue;
    if (auto ip = ParseIp(value.get<std::string>())) hosts_[NormalizeName(name)] = *ip;
  }
}

std::vector<asio::ip::address> Resolver::Lookup(const std::string& host) const {
  if (auto ip = ParseIp(host)) return {*ip};
  if (auto it = hosts_.find(NormalizeName(host)); it != hosts_.end()) return {it->second};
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

awaitable<std::string> Resolver::Exchange(std::string_view query) {
  std::string wire(query);  // the caller's buffer may not outlive the first suspension
  try {
    auto parsed = Parse(wire);
    if (!parsed || parsed->response) co_return ServFailFor(wire);
    if (parsed->questions.size() != 1 || parsed->opcode != 0) {
      co_return Build(MakeReply(*parsed, parsed->opcode != 0 ? kNotImp : kFormErr));
    }
    Message reply = co_await Answer(*parsed);
    co_return Build(reply);
  } catch (const std::exception& e) {
    log::Warnf("dns: answering a query failed: {}", e.what());
  }
  co_return ServFailFor(wire);
}

awaitable<Message> Resolver::Answer(const Message& query) {
  const Question& q = query.questions.front();
  if (q.type == kTypeAaaa && !ipv6_) co_return MakeReply(query, kNoError);
  if (IsAddressType(q.type)) {
    if (auto it = hosts_.find(q.name); it != hosts_.end()) {
      Message reply = MakeReply(query, kNoError);
      if (MatchesType(it->second, q.type))
        reply.answers.push_back(AddressRecord(q.name, it->second, kLocalTtl));
      co_return reply;
    }
  }
  co_return co_await AnswerFromSystem(query);
}

awaitable<Message> Resolver::AnswerFromSystem(const Message& query) {
  const Question& q = query.questions.front();
  if (!IsAddressType(q.type)) co_return MakeReply(query, kNotImp);
  error_code ec;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto results =
      co_await resolver.async_resolve(q.name, "", asio::redirect_error(use_awaitable, ec));
  if (ec == asio::error::host_not_found) co_return MakeReply(query, kNxDomain);
  if (ec && ec != asio::error::no_data) co_return MakeReply(query, kServFail);
  Message reply = MakeReply(query, kNoError);
  std::vector<asio::ip::address> seen;
  for (const auto& entry : results) {
    auto addr = Unmap(entry.endpoint().address());
    if (!MatchesType(addr, q.type)) continue;
    if (std::find(seen.begin(), seen.end(), addr) != seen.end()) continue;
    seen.push_back(addr);
    reply.answers.push_back(AddressRecord(q.name, addr, kLocalTtl));
  }
  co_return reply;
}

std::optional<std::string> Resolver::FakeIpHost(const asio::ip::address& /*addr*/) const {
  return std::nullopt;  // no fake-ip pool without a "dns" section
}

}  // namespace core::dns
