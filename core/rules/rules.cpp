/*
 * Parses rule lines into Rule values and evaluates them against connection metadata. ParseRule
 * splits a line on commas and finds the type in the kTypes table. It then turns the payload into
 * parsed fields (lowered domains, a compiled regex, an address and prefix, a port range, a network
 * kind), so Matches only compares. RuleSet parses every line once, checks each target with the
 * caller's predicate and fetches the country database lazily. Its Match walks the rules in order,
 * resolves the destination host at most once when an IP rule needs it, and writes the address back
 * into the metadata.
 */
#include "core/rules/rules.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/config/config.h"

namespace core::rules {
namespace {

using config::ConfigError;

std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Each comma starts a new trimmed field: "a, b ,c" gives "a", "b", "c". A trailing comma yields a
// final empty field. The result always has at least one element, so parts[0] in ParseRule exists
// even for an empty line.
std::vector<std::string> Split(std::string_view line) {
  std::vector<std::string> parts;
  while (true) {
    std::size_t comma = line.find(',');
    parts.emplace_back(Trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return parts;
}

struct TypeName {
  std::string_view keyword;
  RuleType type;
  std::string_view display;
};

// Keywords are compared with the upper-cased first field, so they match in any case. FINAL is an
// alias of MATCH, and IP-CIDR and IP-CIDR6 share one display name; RuleTypeName returns the first
// entry with a given type.
constexpr TypeName kTypes[] = {
    {"DOMAIN", RuleType::kDomain, "Domain"},
    {"DOMAIN-SUFFIX", RuleType::kDomainSuffix, "DomainSuffix"},
    {"DOMAIN-KEYWORD", RuleType::kDomainKeyword, "DomainKeyword"},
    {"DOMAIN-REGEX", RuleType::kDomainRegex, "DomainRegex"},
    {"IP-CIDR", RuleType::kIpCidr, "IPCIDR"},
    {"IP-CIDR6", RuleType::kIpCidr6, "IPCIDR"},
    {"SRC-IP-CIDR", RuleType::kSrcIpCidr, "SrcIPCIDR"},
    {"GEOIP", RuleType::kGeoIp, "GeoIP"},
    {"DST-PORT", RuleType::kDstPort, "DstPort"},
    {"SRC-PORT", RuleType::kSrcPort, "SrcPort"},
    {"NETWORK", RuleType::kNetwork, "Network"},
    {"MATCH", RuleType::kMatch, "Match"},
    {"FINAL", RuleType::kMatch, "Match"},
};

std::optional<uint16_t> ParsePortNumber(std::string_view s) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars rejects an empty string, a sign and trailing characters. "70000" parses but exceeds
  // 65535, and values too big for unsigned fail as out of range.
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

void ParsePorts(Rule& rule) {
  std::string_view s = rule.payload;
  std::size_t dash = s.find('-');
  auto lo = ParsePortNumber(s.substr(0, dash));
  // A single number becomes a one-port range: "80" gives 80 to 80, and "40000-40010" gives that
  // range. "90-80" is rejected, and so is "-5", because its low part is empty.
  auto hi = dash == std::string_view::npos ? lo : ParsePortNumber(s.substr(dash + 1));
  if (!lo || !hi || *lo > *hi) throw ConfigError("bad port \"" + rule.payload + "\"");
  rule.port_lo = *lo;
  rule.port_hi = *hi;
}

void ParseCidr(Rule& rule) {
  std::string_view s = rule.payload;
  std::size_t slash = s.find('/');
  auto ip = ParseIp(s.substr(0, slash));
  // The prefix defaults to the full width, so a bare address is a one-host network; an unparsable
  // address falls through to the error below.
  int max = ip && ip->is_v4() ? 32 : 128;
  int prefix = max;
  if (ip && slash != std::string_view::npos) {
    std::string_view bits = s.substr(slash + 1);
    auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    if (ec != std::errc() || p != bits.data() + bits.size()) ip.reset();
  }
  if (!ip || prefix < 0 || prefix > max) throw ConfigError("bad network \"" + rule.payload + "\"");
  rule.net = *ip;
  rule.prefix = prefix;
}

bool InNetwork(const asio::ip::address& input, const asio::ip::address& net, int prefix) {
  auto addr = Unmap(input);
  if (addr.is_v4() != net.is_v4()) return false;
  auto compare = [prefix](const auto& a, const auto& b) {
    // For prefix 12, full is 1 and rest is 4, so the first byte is compared whole and the second
    // under mask 0xf0. Prefix 32 gives rest 0 and returns before a[full] would index past the end.
    // Prefix 0 matches every address of the same family.
    int full = prefix / 8, rest = prefix % 8;
    if (!std::equal(a.begin(), a.begin() + full, b.begin())) return false;
    if (rest == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (a[full] & mask) == (b[full] & mask);
  };
  if (addr.is_v4()) return compare(addr.to_v4().to_bytes(), net.to_v4().to_bytes());
  return compare(addr.to_v6().to_bytes(), net.to_v6().to_bytes());
}

}  // namespace

std::string_view RuleTypeName(RuleType type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return t.display;
  }
  return "Unknown";
}

bool Rule::NeedsIp() const {
  return type == RuleType::kIpCidr || type == RuleType::kIpCidr6 || type == RuleType::kGeoIp;
}

Rule ParseRule(std::string_view line) {
  std::vector<std::string> parts = Split(line);
  Rule rule;
  std::string keyword = Upper(parts[0]);
  auto it = std::find_if(std::begin(kTypes), std::end(kTypes),
                         [&](const TypeName& t) { return t.keyword == keyword; });
  if (it == std::end(kTypes)) throw ConfigError("unknown rule type \"" + parts[0] + "\"");
  rule.type = it->type;
  if (rule.type == RuleType::kMatch) {
    // MATCH takes exactly one target and no options.
    if (parts.size() != 2 || parts[1].empty()) throw ConfigError("want MATCH,target");
    rule.target = parts[1];
    return rule;
  }
  if (parts.size() < 3 || parts[1].empty() || parts[2].empty()) {
    throw ConfigError("want TYPE,payload,target");
  }
  rule.payload = parts[1];
  rule.target = parts[2];
  // The only option accepted is no-resolve, in any case; repeating it is harmless.
  for (std::size_t i = 3; i < parts.size(); ++i) {
    if (Lower(parts[i]) == "no-resolve") {
      rule.no_resolve = true;
    } else {
      throw ConfigError("unknown option \"" + parts[i] + "\"");
    }
  }
  switch (rule.type) {
    case RuleType::kDomain:
    case RuleType::kDomainSuffix:
    case RuleType::kDomainKeyword:
      // Domain payloads are lowered here and Matches lowers the host, so these comparisons ignore
      // case.
      rule.payload = Lower(rule.payload);
      break;
    case RuleType::kDomainRegex:
      try {
        // Compiled once at parse time; the shared_ptr lets copies of a Rule share it. icase
        // matters because the pattern itself may contain upper-case letters.
        rule.regex = std::make_shared<std::regex>(
            rule.payload, std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
      } catch (const std::regex_error&) {
        throw ConfigError("bad regular expression \"" + rule.payload + "\"");
      }
      break;
    case RuleType::kIpCidr:
    case RuleType::kIpCidr6:
    case RuleType::kSrcIpCidr:
      ParseCidr(rule);
      break;
    case RuleType::kGeoIp:
      // Upper-cased to compare with the codes from CountryOf, including "LAN".
      rule.payload = Upper(rule.payload);
      break;
    case RuleType::kDstPort:
    case RuleType::kSrcPort:
      ParsePorts(rule);
      break;
    case RuleType::kNetwork: {
      std::string n = Lower(rule.payload);
      if (n != "tcp" && n != "udp") throw ConfigError("network must be tcp or udp");
      rule.network = n == "tcp" ? Network::kTcp : Network::kUdp;
      break;
    }
    case RuleType::kMatch:
      break;
  }
  return rule;
}

bool Matches(const Rule& rule, const Metadata& md, const GeoDb* geo) {
  // An empty host makes every domain rule fail, so connections known only by address skip them.
  std::string host = Lower(md.host);
  switch (rule.type) {
    case RuleType::kDomain:
      return !host.empty() && host == rule.payload;
    case RuleType::kDomainSuffix:
      return !host.empty() && (host == rule.payload ||
                               (host.size() > rule.payload.size() && host.ends_with(rule.payload) &&
                                host[host.size() - rule.payload.size() - 1] == '.'));
    case RuleType::kDomainKeyword:
      return !host.empty() && host.find(rule.payload) != std::string::npos;
    case RuleType::kDomainRegex:
      return !host.empty() && std::regex_search(host, *rule.regex);
    case RuleType::kIpCidr:
    case RuleType::kIpCidr6:
      return md.dst_ip && InNetwork(*md.dst_ip, rule.net, rule.prefix);
    case RuleType::kSrcIpCidr:
      // An unspecified source address never matches, not even a /0 network.
      return !md.src_ip.is_unspecified() && InNetwork(md.src_ip, rule.net, rule.prefix);
    case RuleType::kGeoIp:
      return md.dst_ip && CountryOf(geo, *md.dst_ip) == rule.payload;
    case RuleType::kDstPort:
      // Both bounds are inclusive.
      return md.dst_port >= rule.port_lo && md.dst_port <= rule.port_hi;
    case RuleType::kSrcPort:
      return md.src_port >= rule.port_lo && md.src_port <= rule.port_hi;
    case RuleType::kNetwork:
      return md.network == rule.network;
    case RuleType::kMatch:
      return true;
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

RuleSet::RuleSet(const std::vector<std::string>& lines,
                 const std::function<bool(const std::string&)>& known,
                 const std::function<std::shared_ptr<GeoDb>()>& geo) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The prefix makes every error name the index and the line, for example: rules[1]
    // "IP-CIDR,banana,P": bad network "banana".
    std::string where = "rules[" + std::to_string(i) + "] \"" + lines[i] + "\": ";
    Rule rule;
    try {
      rule = ParseRule(lines[i]);
    } catch (const ConfigError& e) {
      throw ConfigError(where + e.what());
    }
    // Every target is checked, MATCH's included.
    if (!known(rule.target)) throw ConfigError(where + "unknown proxy \"" + rule.target + "\"");
    // The database is requested at the first GEOIP rule and kept. If the callback returns nullptr,
    // it is asked again at the next GEOIP rule, and GEOIP rules can then match only LAN addresses.
    if (rule.type == RuleType::kGeoIp && !geo_) geo_ = geo();
    rules_.push_back(std::move(rule));
  }
}

awaitable<const Rule*> RuleSet::Match(Metadata& md, dns::Resolver& resolver) const {
  for (const Rule& rule : rules_) {
    // Resolution happens at the first IP rule that needs it, so earlier rules see only the host.
    // It is skipped when an address is already known or there is no host. resolve_tried is set
    // before awaiting, so a failed or empty answer is not retried at later rules.
    if (rule.NeedsIp() && !rule.no_resolve && !md.dst_ip && !md.host.empty() && !md.resolve_tried) {
      md.resolve_tried = true;
      error_code ec;
      auto addrs = co_await resolver.Resolve(md.host, ec);
      // Only the first returned address is kept.
      if (!ec && !addrs.empty()) md.dst_ip = addrs.front();
    }
    // First match wins; the pointer stays valid as long as this RuleSet lives, since rules_ is
    // never changed after construction.
    if (Matches(rule, md, geo_.get())) co_return &rule;
  }
  co_return nullptr;
}

}  // namespace core::rules
