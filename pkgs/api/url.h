// Private helpers for request targets: splitting, percent-decoding and
// URL-encoded key/value lists (queries and form bodies).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api::url {

// "/a/b?x=1" -> "/a/b" and "x=1".
std::string_view TargetPath(std::string_view target);
std::string_view TargetQuery(std::string_view target);

// Percent-decoding; with `plus_is_space` a '+' becomes ' ' (forms and
// queries). Nothing for a malformed escape.
std::optional<std::string> Unescape(std::string_view text, bool plus_is_space);

// "a=1&b=x+y" -> {("a","1"), ("b","x y")}, in order; malformed pairs are kept
// raw, empty pairs skipped.
std::vector<std::pair<std::string, std::string>> ParsePairs(std::string_view encoded);

// Splits a path at '/' after the leading one: "/a/b/" -> {"a", "b", ""}.
std::vector<std::string_view> SplitPath(std::string_view path);

}  // namespace api::url
