// The crash-report endpoint, parsed from a DSN of the form
// "<scheme>://<public key>@<host>[:port]/[path/]<project id>" (private).
#pragma once

#include <optional>
#include <string>

namespace safe {

struct Dsn {
  std::string raw;
  std::string public_key;
  std::string envelope_url;  // "<scheme>://<host>[:port]/[path/]api/<project>/envelope/"
};

std::optional<Dsn> ParseDsn(const std::string& text);

}  // namespace safe
