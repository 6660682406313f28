/*
 * Shared helpers for the blockers. They split command output and files into the pieces a predicate
 * keeps, recognise utun tunnel interfaces whose address changes are ignored, and tell literal IPv4
 * and IPv6 addresses from other text.
 */
#include "pkgs/dnsblock/dnsblock.h"

#include <arpa/inet.h>

#include <cctype>

namespace dnsblock {

std::vector<std::string> SplitFilter(std::string_view text, std::string_view separator,
                                     const std::function<bool(const std::string&)>& keep) {
  std::vector<std::string> kept;
  size_t start = 0;
  for (;;) {
    // An empty separator would match at every position, so it makes the whole text one piece.
    size_t end = separator.empty() ? std::string_view::npos : text.find(separator, start);
    // Text that ends in the separator gives a final empty piece, which keep judges like any other.
    // Empty text gives one empty piece.
    std::string piece(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (keep(piece)) kept.push_back(std::move(piece));
    if (end == std::string_view::npos) break;
    start = end + separator.size();
  }
  return kept;
}

bool IsTunnelInterface(std::string_view name) {
  // "utun12" loses "2" and "1" and becomes "utun". "utun3a" stops at "a" and fails, and "xutun1"
  // becomes "xutun".
  while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) {
    name.remove_suffix(1);
  }
  return name == "utun";
}

bool IsIpAddress(const std::string& text) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms inet_pton writes.
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace dnsblock
