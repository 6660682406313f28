#include "core/dns/resolver.h"

#include <algorithm>

#include "core/log/log.h"
#include "core/net/metadata.h"

namespace core::dns {
namespace {

// TTL of answers that come from "hosts" or the system resolver, which give none.
constexpr uint32_t kLocalTtl = 10;
// A fake answer lives briefly, so clients come back after a filter change.
constexpr uint32_t kFakeTtl = 1;
constexpr std::size_t kMaxRemembered = 8192;
// EDNS UDP payload size we offer in replies to clients that use EDNS.
constexpr uint16_t kEdnsPayload = 1232;

bool IsAddressType(uint16_t type) { return type == kTypeA || type == kTypeAaaa; }

bool MatchesType(const asio::ip::address& addr, uint16_t type) {
  return type == kTypeA ? addr.is_v4() : addr.is_v6();
}

bool HasEdns(const Message& msg) {
  return std::any_of(msg.additional.begin(), msg.additional.end(),
                     [](const Record& r) { return r.type == kTypeOpt; });
}

// The upstream reply turned into a reply to the client's query.
Message ReplyTo(const Message& query, const Message& upstream) {
  Message reply = MakeReply(query, upstream.rcode);
  reply.answers = upstream.answers;
  reply.authority = upstream.authority;
  for (const auto& r : upstream.additional) {
    if (r.type != kTypeOpt) reply.additional.push_back(r);
  }
  return reply;
}

// The system resolver as a bootstrap for upstream host names.
awaitable<std::vector<asio::ip::address>> SystemAddresses(const std::string& host) {
  error_code ec;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto results = co_await resolver.async_resolve(host, "", asio::redirect_error(use_awaitable, ec));
  std::vector<asio::ip::address> out;
  if (ec) co_return out;
  for (const auto& entry : results) out.push_back(Unmap(entry.endpoint().address()));
  std::stable_partition(out.begin(), out.end(), [](const auto& a) { return a.is_v4(); });
  co_return out;
}

std::vector<asio::ip::address> AddressesIn(const Message& reply) {
  std::vector<asio::ip::address> out;
  for (const auto& r : reply.answers) {
    if (auto addr = r.Address()) out.push_back(*addr);
  }
  return out;
}

// A server's host name through the "default-nameserver" servers: IPv4 first.
awaitable<std::vector<asio::ip::address>> BootstrapAddresses(
    std::shared_ptr<std::vector<std::shared_ptr<Upstream>>> servers, std::string host) {
  std::vector<asio::ip::address> out;
  for (uint16_t type : {kTypeA, kTypeAaaa}) {
    Question q{NormalizeName(host), type, kClassIn};
    auto reply = co_await AskFirst(*servers, q);
    if (reply) out = AddressesIn(*reply);
    if (!out.empty()) break;
  }
  co_return out;
}

}  // namespace

Resolver::Resolver(nlohmann::ordered_json hosts, bool ipv6) : ipv6_(ipv6) {
  if (!hosts.is_object()) return;
  for (auto& [name, value] : hosts.items()) {
    if (!value.is_string()) continue;
    if (auto ip = ParseIp(value.get<std::string>())) hosts_[NormalizeName(name)] = *ip;
  }
}

Resolver::Resolver(nlohmann::ordered_json hosts, bool ipv6, Settings settings,
                   std::string interface_name, std::shared_ptr<FakeIpPool> pool)
    : Resolver(std::move(hosts), ipv6) {
  settings_ = std::move(settings);
  if (!settings_.enable) return;
  cache_ = std::make_shared<Cache>();
  UpstreamEnv env;
  env.interface_name = std::move(interface_name);
  if (settings_.default_nameserver.empty()) {
    env.bootstrap = SystemAddresses;
  } else {
    // The bootstrap owns its servers: queries still running after this
    // resolver is replaced keep them alive.
    auto servers = std::make_shared<Servers>();
    for (const auto& s : settings_.default_nameserver) servers->push_back(MakeUpstream(s, env));
    env.bootstrap = [servers](const std::string& host) {
      return BootstrapAddresses(servers, host);
    };
  }
  for (const auto& s : settings_.nameserver) nameserver_.push_back(MakeUpstream(s, env));
  for (const auto& s : settings_.fallback) fallback_.push_back(MakeUpstream(s, env));
  for (const auto& [pattern, servers] : settings_.policy) {
    Servers list;
    for (const auto& s : servers) list.push_back(MakeUpstream(s, env));
    policy_.Add(pattern, std::move(list));
  }
  if (settings_.mode == EnhancedMode::kFakeIp) {
    for (const auto& f : settings_.fake_ip_filter) fake_ip_filter_.emplace_back(f);
    pool_ = pool && pool->range() == settings_.fake_ip_range
                ? std::move(pool)
                : std::make_shared<FakeIpPool>(settings_.fake_ip_range);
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
  std::vector<asio::ip::address> out;
  if (!settings_.enable) {
    out = co_await SystemAddresses(host);
  } else {
    for (uint16_t type : {kTypeA, kTypeAaaa}) {
      if (type == kTypeAaaa && !ipv6_) break;
      Message reply = co_await AnswerReal(MakeQuery(0, host, type));
      for (const auto& addr : AddressesIn(reply)) out.push_back(addr);
    }
  }
  std::vector<asio::ip::address> unique;
  for (const auto& addr : out) {
    if (addr.is_v6() && !ipv6_) continue;
    if (std::find(unique.begin(), unique.end(), addr) == unique.end()) unique.push_back(addr);
  }
  // IPv4 first: most networks reach it, and a failed IPv6 attempt costs a timeout.
  std::stable_partition(unique.begin(), unique.end(), [](const auto& a) { return a.is_v4(); });
  if (unique.empty()) ec = asio::error::host_not_found;
  co_return unique;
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
    if (HasEdns(*parsed)) {
      Record opt;
      opt.type = kTypeOpt;
      opt.klass = kEdnsPayload;
      reply.additional.push_back(opt);
    }
    co_return Build(reply);
  } catch (const std::exception& e) {
    log::Warnf("dns: answering a query failed: {}", e.what());
  }
  co_return ServFailFor(wire);
}

bool Resolver::UsesFakeIp(const Question& q) const {
  if (!pool_ || !IsAddressType(q.type) || q.name.empty()) return false;
  return std::none_of(fake_ip_filter_.begin(), fake_ip_filter_.end(),
                      [&](const DomainPattern& p) { return p.Matches(q.name); });
}

awaitable<Message> Resolver::Answer(const Message& query) {
  const Question& q = query.questions.front();
  bool ipv6 = settings_.enable ? settings_.ipv6 : ipv6_;
  if (q.type == kTypeAaaa && !ipv6) co_return MakeReply(query, kNoError);
  if (auto reply = AnswerFromHosts(query)) co_return *reply;
  if (UsesFakeIp(q)) {
    Message reply = MakeReply(query, kNoError);
    // Only IPv4 fake addresses: an empty AAAA answer sends clients to the A one.
    if (q.type == kTypeA)
      reply.answers.push_back(AddressRecord(q.name, pool_->Allocate(q.name), kFakeTtl));
    co_return reply;
  }
  co_return co_await AnswerReal(query);
}

awaitable<Message> Resolver::AnswerReal(const Message& query) {
  if (auto reply = AnswerFromHosts(query)) co_return *reply;
  if (!settings_.enable) co_return co_await AnswerFromSystem(query);
  co_return co_await AnswerFromUpstreams(query);
}

std::optional<Message> Resolver::AnswerFromHosts(const Message& query) const {
  const Question& q = query.questions.front();
  if (!IsAddressType(q.type)) return std::nullopt;
  auto it = hosts_.find(q.name);
  if (it == hosts_.end()) return std::nullopt;
  Message reply = MakeReply(query, kNoError);
  if (MatchesType(it->second, q.type))
    reply.answers.push_back(AddressRecord(q.name, it->second, kLocalTtl));
  return reply;
}

awaitable<Message> Resolver::AnswerFromUpstreams(const Message& query) {
  const Question& q = query.questions.front();
  if (auto cached = cache_->Get(q)) co_return ReplyTo(query, *cached);
  const Servers* servers = policy_.Match(q.name);
  if (!servers) servers = &nameserver_;
  auto reply = co_await AskFirst(*servers, q);
  if (!reply && !fallback_.empty()) reply = co_await AskFirst(fallback_, q);
  if (!reply) {
    log::Warnf("dns: no server answered {} (type {})", q.name, q.type);
    co_return MakeReply(query, kServFail);
  }
  cache_->Put(q, *reply);
  if (settings_.mode == EnhancedMode::kRedirHost) Remember(*reply);
  co_return ReplyTo(query, *reply);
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

void Resolver::Remember(const Message& reply) {
  if (reply.questions.empty()) return;
  std::lock_guard lock(seen_mu_);
  for (const auto& addr : AddressesIn(reply)) {
    std::string key = addr.to_string();
    if (seen_.insert_or_assign(key, reply.questions[0].name).second) seen_order_.push_back(key);
  }
  while (seen_order_.size() > kMaxRemembered) {
    seen_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
}

std::optional<std::string> Resolver::FakeIpHost(const asio::ip::address& addr) const {
  if (!pool_) return std::nullopt;
  return pool_->Lookup(Unmap(addr));
}

std::optional<std::string> Resolver::HostOf(const asio::ip::address& addr) const {
  if (auto name = FakeIpHost(addr)) return name;
  std::lock_guard lock(seen_mu_);
  auto it = seen_.find(Unmap(addr).to_string());
  if (it == seen_.end()) return std::nullopt;
  return it->second;
}

}  // namespace core::dns
