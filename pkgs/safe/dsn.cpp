/*
 * Parses a DSN with one anchored pattern into its public key and envelope endpoint.
 */
#include "pkgs/safe/dsn.h"

#include <regex>

namespace safe {

std::optional<Dsn> ParseDsn(const std::string& text) {
  static const std::regex kShape(R"(^(https?)://([^:@/]+)(?::[^@/]*)?@([^/]+)/(.*?)([^/]+)$)");
  std::smatch m;
  if (!std::regex_match(text, m, kShape)) return std::nullopt;
  Dsn dsn;
  dsn.raw = text;
  dsn.public_key = m[2];
  dsn.envelope_url =
      m[1].str() + "://" + m[3].str() + "/" + m[4].str() + "api/" + m[5].str() + "/envelope/";
  return dsn;
}

}  // namespace safe
