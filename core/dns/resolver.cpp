/*
 * Answers DNS queries and host lookups from one read-only configuration snapshot, State, which
 * MakeState builds and Reconfigure swaps under state_mu_. Exchange parses a client query and
 * passes it to Answer. Answer tries hosts, fake-ip reverse lookups and fake-ip allocation, then
 * AnswerReal, which uses the system resolver when DNS is disabled and cached, policy-chosen
 * upstreams when it is enabled. Each call holds its own shared_ptr to the snapshot, so a query
 * suspended across a reconfiguration finishes on the old servers. In redir-host mode, addresses
 * from upstream replies are remembered for HostOf.
 */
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
// Cap on the address-to-name entries Remember keeps; the oldest go first.
constexpr std::size_t kMaxRemembered = 8192;
// EDNS UDP payload size we offer in replies to clients that use EDNS.
constexpr uint16_t kEdnsPayload = 1232;

bool IsAddressType(uint16_t type) { return type == kTypeA || type == kTypeAaaa; }

// Anything but A is taken as AAAA; the callers have already limited the type to these two.
bool MatchesType(const asio::ip::address& addr, uint16_t type) {
  return type == kTypeA ? addr.is_v4() : addr.is_v6();
}

bool HasEdns(const Message& msg) {
  return std::any_of(msg.additional.begin(), msg.additional.end(),
                     [](const Record& r) { return r.type == kTypeOpt; });
}

// The upstream reply turned into a reply to the client's query.
Message ReplyTo(const Message& query, const Message& upstream) {
  // The id and question come from the client's query, so a cached upstream reply fits any later
  // query for it. Upstream OPT records are dropped, and Exchange adds its own when the client used
  // EDNS.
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
  // A resolver error gives an empty list rather than an exception.
  auto results = co_await resolver.async_resolve(host, "", asio::redirect_error(use_awaitable, ec));
  std::vector<asio::ip::address> out;
  if (ec) co_return out;
  for (const auto& entry : results) out.push_back(Unmap(entry.endpoint().address()));
  // IPv4 moves first while each family keeps the resolver's order.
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
  // AAAA is asked only when the A query gave no address or no server answered.
  for (uint16_t type : {kTypeA, kTypeAaaa}) {
    Question q{NormalizeName(host), type, kClassIn};
    auto reply = co_await AskFirst(*servers, q);
    if (reply) out = AddressesIn(*reply);
    if (!out.empty()) break;
  }
  co_return out;
}

}  // namespace

// Built once by MakeState and then only read; each query holds its own reference.
struct Resolver::State {
  std::map<std::string, asio::ip::address> hosts;
  bool ipv6 = false;
  Settings settings;
  using Servers = std::vector<std::shared_ptr<Upstream>>;
  Servers nameserver, fallback;
  PatternMap<Servers> policy;
  std::vector<DomainPattern> fake_ip_filter;
  std::shared_ptr<FakeIpPool> pool;
  // Null when DNS is disabled. AnswerFromUpstreams, which uses it, is reached only when DNS is
  // enabled.
  std::shared_ptr<Cache> cache;

  std::optional<Message> AnswerFromHosts(const Message& query) const;
  // A PTR query for an address of the fake-ip range: the name it stands for
  // (NXDOMAIN when none), never asked upstream.
  std::optional<Message> AnswerFakeReverse(const Message& query) const;
  bool UsesFakeIp(const Question& q) const;
};

namespace {

// Hosts entries whose value is not a string or not an IP are skipped. With DNS disabled, only
// hosts, ipv6 and settings are filled: no upstreams, cache or pool.
std::shared_ptr<const Resolver::State> MakeState(const nlohmann::ordered_json& hosts, bool ipv6,
                                                 Settings settings, std::string interface_name,
                                                 std::shared_ptr<FakeIpPool> pool) {
  auto st = std::make_shared<Resolver::State>();
  st->ipv6 = ipv6;
  if (hosts.is_object()) {
    for (auto& [name, value] : hosts.items()) {
      if (!value.is_string()) continue;
      if (auto ip = ParseIp(value.get<std::string>())) st->hosts[NormalizeName(name)] = *ip;
    }
  }
  st->settings = std::move(settings);
  const Settings& s = st->settings;
  if (!s.enable) return st;
  st->cache = std::make_shared<Cache>();
  UpstreamEnv env;
  env.interface_name = std::move(interface_name);
  // With no default-nameserver, upstream host names are found through the system resolver.
  if (s.default_nameserver.empty()) {
    env.bootstrap = SystemAddresses;
  } else {
    // The bootstrap owns its servers: queries still running after this
    // configuration is replaced keep them alive.
    auto servers = std::make_shared<Resolver::State::Servers>();
    for (const auto& server : s.default_nameserver) servers->push_back(MakeUpstream(server, env));
    env.bootstrap = [servers](const std::string& host) {
      return BootstrapAddresses(servers, host);
    };
  }
  for (const auto& server : s.nameserver) st->nameserver.push_back(MakeUpstream(server, env));
  for (const auto& server : s.fallback) st->fallback.push_back(MakeUpstream(server, env));
  for (const auto& [pattern, servers] : s.policy) {
    Resolver::State::Servers list;
    for (const auto& server : servers) list.push_back(MakeUpstream(server, env));
    st->policy.Add(pattern, std::move(list));
  }
  if (s.mode == EnhancedMode::kFakeIp) {
    for (const auto& f : s.fake_ip_filter) st->fake_ip_filter.emplace_back(f);
    // A pool with the same range is kept, so fake addresses handed out earlier still lead back to
    // their names. A new range starts a new pool, whose constructor throws on a bad range.
    st->pool = pool && pool->range() == s.fake_ip_range
                   ? std::move(pool)
                   : std::make_shared<FakeIpPool>(s.fake_ip_range);
  }
  return st;
}

// A/AAAA from the system resolver (getaddrinfo); other types are not answered.
awaitable<Message> AnswerFromSystem(const Message& query) {
  // Callers pass queries with exactly one question.
  const Question& q = query.questions.front();
  if (!IsAddressType(q.type)) co_return MakeReply(query, kNotImp);
  error_code ec;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto results =
      co_await resolver.async_resolve(q.name, "", asio::redirect_error(use_awaitable, ec));
  // host_not_found gives NXDOMAIN. no_data falls through to an empty NOERROR reply, and any other
  // error gives SERVFAIL.
  if (ec == asio::error::host_not_found) co_return MakeReply(query, kNxDomain);
  if (ec && ec != asio::error::no_data) co_return MakeReply(query, kServFail);
  Message reply = MakeReply(query, kNoError);
  std::vector<asio::ip::address> seen;
  for (const auto& entry : results) {
    auto addr = Unmap(entry.endpoint().address());
    // Only the asked family is kept, and each address once.
    if (!MatchesType(addr, q.type)) continue;
    if (std::find(seen.begin(), seen.end(), addr) != seen.end()) continue;
    seen.push_back(addr);
    reply.answers.push_back(AddressRecord(q.name, addr, kLocalTtl));
  }
  co_return reply;
}

}  // namespace

// Default settings leave DNS disabled, so answers come from hosts and the system resolver.
Resolver::Resolver(nlohmann::ordered_json hosts, bool ipv6)
    : state_(MakeState(hosts, ipv6, Settings{}, "", nullptr)) {}

Resolver::Resolver(nlohmann::ordered_json hosts, bool ipv6, Settings settings,
                   std::string interface_name, std::shared_ptr<FakeIpPool> pool)
    : state_(MakeState(hosts, ipv6, std::move(settings), std::move(interface_name),
                       std::move(pool))) {}

void Resolver::Reconfigure(nlohmann::ordered_json hosts, bool ipv6, Settings settings,
                           std::string interface_name) {
  // The new state is built before taking the lock, so the lock covers only the pointer swap; the
  // current pool is passed along to be reused.
  auto next =
      MakeState(hosts, ipv6, std::move(settings), std::move(interface_name), fake_ip_pool());
  std::lock_guard lock(state_mu_);
  state_ = std::move(next);
}

// A reference-counted snapshot: the caller can keep using it after a concurrent Reconfigure.
std::shared_ptr<const Resolver::State> Resolver::Current() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

bool Resolver::enabled() const { return Current()->settings.enable; }

std::shared_ptr<FakeIpPool> Resolver::fake_ip_pool() const { return Current()->pool; }

// Answers only from literal IPs and hosts entries, with no lookup over the network.
std::vector<asio::ip::address> Resolver::Lookup(const std::string& host) const {
  if (auto ip = ParseIp(host)) return {*ip};
  auto st = Current();
  if (auto it = st->hosts.find(NormalizeName(host)); it != st->hosts.end()) return {it->second};
  return {};
}

awaitable<std::vector<asio::ip::address>> Resolver::Resolve(const std::string& host,
                                                            error_code& ec) {
  ec = {};
  if (auto found = Lookup(host); !found.empty()) co_return found;
  auto st = Current();
  std::vector<asio::ip::address> out;
  if (!st->settings.enable) {
    out = co_await SystemAddresses(host);
  } else {
    // AAAA is skipped when the resolver-wide ipv6 flag is off.
    for (uint16_t type : {kTypeA, kTypeAaaa}) {
      if (type == kTypeAaaa && !st->ipv6) break;
      Message query = MakeQuery(0, host, type);
      // AnswerReal rather than Answer, so fake-ip never applies to the resolver's own lookups.
      Message reply = co_await AnswerReal(*st, query);
      for (const auto& addr : AddressesIn(reply)) out.push_back(addr);
    }
  }
  std::vector<asio::ip::address> unique;
  for (const auto& addr : out) {
    if (addr.is_v6() && !st->ipv6) continue;
    if (std::find(unique.begin(), unique.end(), addr) == unique.end()) unique.push_back(addr);
  }
  // IPv4 first: most networks reach it, and a failed IPv6 attempt costs a timeout.
  std::stable_partition(unique.begin(), unique.end(), [](const auto& a) { return a.is_v4(); });
  // host_not_found is set only when no address survived the filtering.
  if (unique.empty()) ec = asio::error::host_not_found;
  co_return unique;
}

awaitable<std::string> Resolver::Exchange(std::string_view query) {
  std::string wire(query);  // the caller's buffer may not outlive the first suspension
  try {
    auto parsed = Parse(wire);
    // Unparsable input and messages with the response bit set get SERVFAIL.
    if (!parsed || parsed->response) co_return ServFailFor(wire);
    if (parsed->questions.size() != 1 || parsed->opcode != 0) {
      // A non-zero opcode gives NOTIMP; otherwise a question count other than one gives FORMERR.
      co_return Build(MakeReply(*parsed, parsed->opcode != 0 ? kNotImp : kFormErr));
    }
    auto st = Current();
    Message reply = co_await Answer(*st, *parsed);
    if (HasEdns(*parsed)) {
      Record opt;
      opt.type = kTypeOpt;
      // The class field of an OPT record carries the advertised UDP payload size.
      opt.klass = kEdnsPayload;
      reply.additional.push_back(opt);
    }
    co_return Build(reply);
  } catch (const std::exception& e) {
    log::Warnf("dns: answering a query failed: {}", e.what());
  }
  // Reached after an exception: the client still gets a SERVFAIL carrying its id.
  co_return ServFailFor(wire);
}

std::optional<Message> Resolver::State::AnswerFakeReverse(const Message& query) const {
  const Question& q = query.questions.front();
  // Applies only when a pool exists and the question is PTR.
  if (!pool || q.type != kTypePtr) return std::nullopt;
  auto addr = ReverseNameAddress(q.name);
  // Reverse names of addresses outside the range are left to the other sources.
  if (!addr || !pool->Contains(*addr)) return std::nullopt;
  auto name = pool->Lookup(*addr);
  // An in-range address with no name gets NXDOMAIN and is not asked upstream.
  if (!name) return MakeReply(query, kNxDomain);
  Message reply = MakeReply(query, kNoError);
  reply.answers.push_back(PtrRecord(q.name, *name, kFakeTtl));
  return reply;
}

bool Resolver::State::UsesFakeIp(const Question& q) const {
  // The root name never gets a fake address.
  if (!pool || !IsAddressType(q.type) || q.name.empty()) return false;
  return std::none_of(fake_ip_filter.begin(), fake_ip_filter.end(),
                      [&](const DomainPattern& p) { return p.Matches(q.name); });
}

awaitable<Message> Resolver::Answer(const State& st, const Message& query) {
  const Question& q = query.questions.front();
  // With DNS enabled its own ipv6 setting decides; otherwise the resolver-wide flag does.
  bool ipv6 = st.settings.enable ? st.settings.ipv6 : st.ipv6;
  // An empty NOERROR reply, not an error code, so clients move on to A.
  if (q.type == kTypeAaaa && !ipv6) co_return MakeReply(query, kNoError);
  // Hosts entries come before fake-ip, so they override it.
  if (auto reply = st.AnswerFromHosts(query)) co_return *reply;
  if (auto reply = st.AnswerFakeReverse(query)) co_return *reply;
  if (st.UsesFakeIp(q)) {
    Message reply = MakeReply(query, kNoError);
    // Only IPv4 fake addresses: an empty AAAA answer sends clients to the A one.
    if (q.type == kTypeA)
      reply.answers.push_back(AddressRecord(q.name, st.pool->Allocate(q.name), kFakeTtl));
    co_return reply;
  }
  co_return co_await AnswerReal(st, query);
}

awaitable<Message> Resolver::AnswerReal(const State& st, const Message& query) {
  // Hosts entries override every other source here too.
  if (auto reply = st.AnswerFromHosts(query)) co_return *reply;
  if (!st.settings.enable) co_return co_await AnswerFromSystem(query);
  co_return co_await AnswerFromUpstreams(st, query);
}

std::optional<Message> Resolver::State::AnswerFromHosts(const Message& query) const {
  const Question& q = query.questions.front();
  if (!IsAddressType(q.type)) return std::nullopt;
  auto it = hosts.find(q.name);
  if (it == hosts.end()) return std::nullopt;
  Message reply = MakeReply(query, kNoError);
  if (MatchesType(it->second, q.type))
    reply.answers.push_back(AddressRecord(q.name, it->second, kLocalTtl));
  return reply;
}

awaitable<Message> Resolver::AnswerFromUpstreams(const State& st, const Message& query) {
  const Question& q = query.questions.front();
  // ReplyTo gives a cached reply this query's id and question.
  if (auto cached = st.cache->Get(q)) co_return ReplyTo(query, *cached);
  // The most specific nameserver-policy pattern chooses the servers; the nameserver list is used
  // when none matches.
  const State::Servers* servers = st.policy.Match(q.name);
  if (!servers) servers = &st.nameserver;
  auto reply = co_await AskFirst(*servers, q);
  // The fallback servers are asked only when no primary server answered.
  if (!reply && !st.fallback.empty()) reply = co_await AskFirst(st.fallback, q);
  if (!reply) {
    log::Warnf("dns: no server answered {} (type {})", q.name, q.type);
    co_return MakeReply(query, kServFail);
  }
  st.cache->Put(q, *reply);
  // Only redir-host mode records addresses for HostOf.
  if (st.settings.mode == EnhancedMode::kRedirHost) Remember(*reply);
  co_return ReplyTo(query, *reply);
}

void Resolver::Remember(const Message& reply) {
  if (reply.questions.empty()) return;
  std::lock_guard lock(seen_mu_);
  for (const auto& addr : AddressesIn(reply)) {
    std::string key = addr.to_string();
    // insert_or_assign points an address already seen at the newer name without queueing it again,
    // so its place in the eviction order stays that of its first sighting.
    if (seen_.insert_or_assign(key, reply.questions[0].name).second) seen_order_.push_back(key);
  }
  // Trimmed back to kMaxRemembered, oldest first.
  while (seen_order_.size() > kMaxRemembered) {
    seen_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
}

std::optional<std::string> Resolver::FakeIpHost(const asio::ip::address& addr) const {
  auto pool = fake_ip_pool();
  if (!pool) return std::nullopt;
  return pool->Lookup(Unmap(addr));
}

std::optional<std::string> Resolver::HostOf(const asio::ip::address& addr) const {
  // Fake-ip names come before remembered upstream answers.
  if (auto name = FakeIpHost(addr)) return name;
  std::lock_guard lock(seen_mu_);
  auto it = seen_.find(Unmap(addr).to_string());
  if (it == seen_.end()) return std::nullopt;
  return it->second;
}

}  // namespace core::dns
