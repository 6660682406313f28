/*
 * Splits request targets into path and query, percent-decodes text, and parses URL-encoded
 * key/value lists. TargetPath and TargetQuery cut at the first '?'. ParsePairs splits on '&' and
 * then on the first '=', and runs Unescape with '+' as space on each side. SplitPath returns
 * segments that are views into the caller's text, so they are valid only while that text lives.
 */
#include "pkgs/api/url.h"

namespace api::url {
namespace {

// Gives the value of one hex digit in either case, or -1 for any other character, which Unescape
// treats as a malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view TargetQuery(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::optional<std::string> Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must follow the '%'. For "a%4" (size 3, i 1), i+2 is 3, which is not below the
      // size, so the whole text is rejected.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For example "%2F" gives 2*16+15 = 47, which is '/'. The i += 2 below then skips the two
      // digits.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParsePairs(std::string_view encoded) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!encoded.empty()) {
    auto amp = encoded.find('&');
    std::string_view pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // A side with a bad escape, such as "100%", is kept as its raw text, '+' included, instead of
    // dropping the pair.
    pairs.emplace_back(Unescape(key, true).value_or(std::string(key)),
                       Unescape(value, true).value_or(std::string(value)));
  }
  return pairs;
}

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    // A trailing or doubled slash yields an empty segment, and "" or "/" yields one empty segment,
    // so the result always has at least one entry.
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

}  // namespace api::url
