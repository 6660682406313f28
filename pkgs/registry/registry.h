// The service registry: one per process. Services are registered under their
// type (or, for the one named value, under a name) and built at most once:
// either handed in ready, or built lazily by a constructor the first time
// anybody asks; the constructor's result or failure is cached.
//
//   registry.Provide<Database>(BuildSqliteDatabase);
//   errors::Result<std::shared_ptr<Database>> db = registry.Invoke<Database>();
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "pkgs/errors/errors.h"

namespace registry {

class Registry {
 public:
  template <typename T>
  using Constructor = std::function<errors::Result<std::shared_ptr<T>>(Registry&)>;

  // Lazily built service. Registering a key twice is a programming error
  // (std::logic_error).
  template <typename T>
  void Provide(Constructor<T> constructor) {
    Add(typeid(T), [constructor](Registry& r) -> errors::Result<std::any> {
      auto built = constructor(r);
      if (!built.ok()) return built.error();
      return std::any(std::move(built).value());
    });
  }

  // A ready value.
  template <typename T>
  void ProvideValue(std::shared_ptr<T> value) {
    Add(typeid(T), [value](Registry&) -> errors::Result<std::any> { return std::any(value); });
  }

  // The one named value, e.g. "orvik.app.assets".
  void ProvideNamed(const std::string& name, std::any value);

  // The service T, built on first use; an error for a key never registered
  // or whose constructor failed.
  template <typename T>
  errors::Result<std::shared_ptr<T>> Invoke() {
    auto got = Get(typeid(T));
    if (!got.ok()) return got.error();
    return std::any_cast<std::shared_ptr<T>>(got.value());
  }

  errors::Result<std::any> InvokeNamed(const std::string& name);

 private:
  using Key = std::type_index;
  struct Slot {
    std::function<errors::Result<std::any>(Registry&)> build;
    bool built = false;
    bool building = false;
    errors::Result<std::any> result = errors::Error("not built");
  };
  void Add(Key key, std::function<errors::Result<std::any>(Registry&)> build);
  errors::Result<std::any> Get(Key key);

  // Guards slots_ and named_. Recursive because constructors ask for their
  // collaborators while being built.
  std::recursive_mutex mu_;
  std::unordered_map<Key, Slot> slots_;
  std::unordered_map<std::string, std::any> named_;
};

// Asks for T; on failure reports the error, writes it as a fatal log line and
// ends the process with exit status 1.
template <typename T>
std::shared_ptr<T> MustInvoke(Registry& registry);

void ReportFatal(const errors::Error& err);  // used by MustInvoke

template <typename T>
std::shared_ptr<T> MustInvoke(Registry& registry) {
  auto got = registry.Invoke<T>();
  if (!got.ok()) ReportFatal(got.error());
  return std::move(got).value();
}

}  // namespace registry
