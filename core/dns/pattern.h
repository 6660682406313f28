// Domain patterns as profiles write them in "fake-ip-filter" and
// "nameserver-policy":
//   "example.com"    that name only
//   "*.example.com"  exactly one label below it ("a.example.com")
//   "+.example.com"  the name itself and every name below it
//   ".example.com"   every name below it, at any depth, not the name itself
//   "*"              any single-label name ("router", "localhost")
// Names compare without case and without a trailing dot.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::dns {

class DomainPattern {
 public:
  explicit DomainPattern(std::string_view text);
  bool Matches(std::string_view name) const;
  // Higher for narrower patterns: an exact name beats any wildcard, and a
  // longer suffix beats a shorter one.
  int Specificity() const;
  const std::string& text() const { return text_; }

 private:
  enum class Kind { kExact, kOneLabel, kSelfAndBelow, kBelow };
  std::string text_;
  Kind kind_ = Kind::kExact;
  std::string base_;  // normalised name without the wildcard prefix
};

// Patterns with a value each; Match gives the value of the most specific
// pattern that matches a name (the first written on a tie).
template <typename T>
class PatternMap {
 public:
  void Add(std::string_view pattern, T value) {
    entries_.emplace_back(DomainPattern(pattern), std::move(value));
  }
  const T* Match(std::string_view name) const {
    const T* best = nullptr;
    int best_score = -1;
    for (const auto& [pattern, value] : entries_) {
      if (!pattern.Matches(name) || pattern.Specificity() <= best_score) continue;
      best = &value;
      best_score = pattern.Specificity();
    }
    return best;
  }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<DomainPattern, T>> entries_;
};

}  // namespace core::dns
