// Routing rules, first match wins:
//   DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, DOMAIN-REGEX, IP-CIDR, IP-CIDR6,
//   SRC-IP-CIDR, GEOIP, DST-PORT, SRC-PORT, NETWORK, MATCH (and FINAL).
// IP rules resolve a domain destination once per connection unless they carry
// "no-resolve".
#pragma once

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/dns/resolver.h"
#include "core/net/metadata.h"
#include "core/rules/geo.h"

namespace core::rules {

enum class RuleType {
  kDomain,
  kDomainSuffix,
  kDomainKeyword,
  kDomainRegex,
  kIpCidr,
  kIpCidr6,
  kSrcIpCidr,
  kGeoIp,
  kDstPort,
  kSrcPort,
  kNetwork,
  kMatch,
};

// The type as the controller shows it: "Domain", "DomainSuffix", "IPCIDR", "GeoIP", ...
std::string_view RuleTypeName(RuleType type);

struct Rule {
  RuleType type = RuleType::kMatch;
  std::string payload;  // as written ("cn", "10.0.0.0/8", "80")
  std::string target;   // proxy or group name
  bool no_resolve = false;

  // Parsed forms of the payload.
  asio::ip::address net;
  int prefix = 0;
  uint16_t port_lo = 0, port_hi = 0;
  Network network = Network::kTcp;
  std::shared_ptr<std::regex> regex;

  bool NeedsIp() const;  // an IP rule on the destination
};

// Parses one rule line ("DOMAIN-SUFFIX,cn,China,no-resolve"). Throws
// config::ConfigError with the reason (the caller adds which rule).
Rule ParseRule(std::string_view line);

// Whether one rule matches, on what the metadata already holds.
bool Matches(const Rule& rule, const Metadata& md, const GeoDb* geo);

class RuleSet {
 public:
  RuleSet() = default;
  // Parses every line; `known` says whether a target name exists; `geo` is
  // asked for the country database the first time a GEOIP rule appears.
  // Throws config::ConfigError naming the rule.
  RuleSet(const std::vector<std::string>& lines,
          const std::function<bool(const std::string&)>& known,
          const std::function<std::shared_ptr<GeoDb>()>& geo);

  // The first rule that matches, or nullptr. Resolves md.host at most once,
  // at the first IP rule without "no-resolve", and stores the address in md.
  awaitable<const Rule*> Match(Metadata& md, dns::Resolver& resolver) const;

  const std::vector<Rule>& rules() const { return rules_; }

 private:
  std::vector<Rule> rules_;
  std::shared_ptr<GeoDb> geo_;
};

}  // namespace core::rules
