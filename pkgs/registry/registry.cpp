/*
 * Implements the registry's slot table. Add records one builder per type key, and Get runs that
 * builder at most once under a recursive lock and caches its success or failure. A separate map
 * holds named values, and ReportFatal sends an error to crash reporting before the fatal log line
 * ends the process.
 */
#include "pkgs/registry/registry.h"

#include "pkgs/logging/logging.h"
#include "pkgs/safe/safe.h"

namespace registry {

void Registry::Add(Key key, std::function<errors::Result<std::any>(Registry&)> build) {
  std::lock_guard lock(mu_);
  if (slots_.contains(key)) {
    throw std::logic_error(std::string("service registered twice: ") + key.name());
  }
  slots_[key].build = std::move(build);
}

errors::Result<std::any> Registry::Get(Key key) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(key);
  if (it == slots_.end()) return errors::Errorf("missing service: {}", key.name());
  Slot& slot = it->second;
  if (slot.built) return slot.result;
  // Reached only when a constructor asks, directly or through others, for the service it is itself
  // building; returning an error breaks the cycle instead of recursing forever.
  if (slot.building) return errors::Errorf("service depends on itself: {}", key.name());
  slot.building = true;
  auto result = slot.build(*this);
  // The map may have grown while building; find the slot again.
  Slot& done = slots_.at(key);
  done.building = false;
  done.built = true;
  // A failure is cached wrapped with the key's name, so every later Get returns that same error
  // without running the builder again.
  done.result =
      result.ok() ? result : errors::Wrap(result.error(), std::string("build ") + key.name());
  return done.result;
}

void Registry::ProvideNamed(const std::string& name, std::any value) {
  std::lock_guard lock(mu_);
  if (named_.contains(name)) throw std::logic_error("value registered twice: " + name);
  named_[name] = std::move(value);
}

errors::Result<std::any> Registry::InvokeNamed(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = named_.find(name);
  if (it == named_.end()) return errors::Errorf("missing value: {}", name);
  return it->second;
}

void ReportFatal(const errors::Error& err) {
  safe::CaptureError(err);
  logging::Fatalf("{}", err);
}

}  // namespace registry
