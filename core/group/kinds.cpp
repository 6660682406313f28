// The automatic groups: url-test, fallback and load-balance.
#include <functional>

#include "core/group/group.h"

namespace core::group {
namespace {

// Picks the fastest live member; keeps the current one unless another is
// faster by more than the tolerance.
class UrlTest : public Group {
 public:
  explicit UrlTest(const config::GroupConfig& cfg) : Group(cfg, "URLTest") {}
  std::shared_ptr<Outbound> Next(const Metadata&) override { return Find(Now()); }
  std::string Now() const override {
    if (!fastest_.empty()) return fastest_;
    return Group::Now();
  }

 protected:
  void OnChecked() override {
    std::shared_ptr<Outbound> best;
    for (const auto& m : members_) {
      int d = m->LastDelay();
      if (d > 0 && (!best || d < best->LastDelay())) best = m;
    }
    if (!best) return;
    auto current = Find(fastest_);
    if (current && current->LastDelay() > 0 &&
        current->LastDelay() <= best->LastDelay() + tolerance_) {
      return;
    }
    fastest_ = best->name();
  }

 private:
  std::string fastest_;
};

// The first member that answered the last health check.
class Fallback : public Group {
 public:
  explicit Fallback(const config::GroupConfig& cfg) : Group(cfg, "Fallback") {}
  std::shared_ptr<Outbound> Next(const Metadata&) override { return Find(Now()); }
};

// Consistent hashing by destination: each destination keeps its member while
// that member lives (rendezvous hashing over the live members).
class LoadBalance : public Group {
 public:
  explicit LoadBalance(const config::GroupConfig& cfg) : Group(cfg, "LoadBalance") {}
  std::shared_ptr<Outbound> Next(const Metadata& md) override {
    std::string key = md.Destination();
    std::shared_ptr<Outbound> best;
    std::size_t best_score = 0;
    for (const auto& m : members_) {
      if (!m->Alive()) continue;
      std::size_t score = std::hash<std::string>{}(key + '\x1f' + m->name());
      if (!best || score > best_score) best = m, best_score = score;
    }
    return best ? best : (members_.empty() ? nullptr : members_.front());
  }
};

}  // namespace

std::shared_ptr<Group> MakeGroup(const config::GroupConfig& cfg) {
  if (cfg.type == "select") return std::make_shared<Selector>(cfg);
  if (cfg.type == "url-test") return std::make_shared<UrlTest>(cfg);
  if (cfg.type == "fallback") return std::make_shared<Fallback>(cfg);
  if (cfg.type == "load-balance") return std::make_shared<LoadBalance>(cfg);
  throw config::ConfigError("proxy group \"" + cfg.name + "\": unknown type \"" + cfg.type + "\"");
}

}  // namespace core::group
