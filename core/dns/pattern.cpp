/*
 * Turns pattern text into a kind and a base name, then matches normalised names against them.
 * EndsWithLabel checks label boundaries, so text that merely ends the same way does not match.
 * Specificity turns the kind and the base length into the score PatternMap uses to choose between
 * patterns.
 */
#include "core/dns/pattern.h"

#include <algorithm>

#include "core/dns/message.h"

namespace core::dns {
namespace {

// True only when name is longer than suffix and the byte just before the suffix is a dot.
// "a.example.com" ends with "example.com"; "example.com" and "badexample.com" do not.
bool EndsWithLabel(std::string_view name, std::string_view suffix) {
  if (name.size() <= suffix.size()) return false;
  return name.substr(name.size() - suffix.size()) == suffix &&
         name[name.size() - suffix.size() - 1] == '.';
}

}  // namespace

DomainPattern::DomainPattern(std::string_view text) : text_(text) {
  std::string norm = NormalizeName(text);
  // A bare "*" leaves base_ empty, which Matches reads as "any single-label name".
  if (norm == "*") {
    kind_ = Kind::kOneLabel;
  } else if (norm.rfind("*.", 0) == 0) {
    kind_ = Kind::kOneLabel;
    base_ = norm.substr(2);
  } else if (norm.rfind("+.", 0) == 0) {
    kind_ = Kind::kSelfAndBelow;
    base_ = norm.substr(2);
  } else if (norm.rfind('.', 0) == 0) {
    kind_ = Kind::kBelow;
    base_ = norm.substr(1);
  } else {
    base_ = norm;
  }
}

bool DomainPattern::Matches(std::string_view raw) const {
  std::string name = NormalizeName(raw);
  switch (kind_) {
    case Kind::kExact:
      return name == base_;
    case Kind::kSelfAndBelow:
      return name == base_ || EndsWithLabel(name, base_);
    case Kind::kBelow:
      return EndsWithLabel(name, base_);
    case Kind::kOneLabel:
      // With a base, the name's first dot must be the one just before the base, so exactly one
      // label precedes it.
      if (base_.empty()) return !name.empty() && name.find('.') == std::string::npos;
      if (!EndsWithLabel(name, base_)) return false;
      return name.find('.') == name.size() - base_.size() - 1;
  }
  return false;
}

int DomainPattern::Specificity() const {
  // Base length times 4 outweighs the kind bonus of 0 to 2. "+.a.example.com" scores 13 × 4 + 1 =
  // 53 and beats "*.example.com" at 11 × 4 + 2 = 46.
  int score = static_cast<int>(base_.size()) * 4;
  switch (kind_) {
    case Kind::kExact:
      // The 100000 offset puts any exact name above any wildcard.
      return 100000 + score;
    case Kind::kOneLabel:
      return score + 2;
    case Kind::kSelfAndBelow:
      return score + 1;
    case Kind::kBelow:
      return score;
  }
  return score;
}

}  // namespace core::dns
