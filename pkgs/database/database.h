// The client's key-value state store: one SQLite file "state.db" in the data
// directory with the table key_values(key text primary key, value blob).
// Keys are short texts, values byte strings the store does not interpret.
//
// Value encodings used by the client: booleans are one byte (1 true, 0
// false; anything else reads false), numbers 8 bytes little-endian, texts
// their UTF-8 bytes.
//
// Every operation may be called from many threads at once. A Write replaces
// a key atomically: a concurrent Read sees the old or the new value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkgs/errors/errors.h"
#include "pkgs/registry/registry.h"

namespace database {

// State keys the client itself reads or writes.
inline constexpr std::string_view kGlobalModeKey = "clash.mode.global";
inline constexpr std::string_view kAutorunKey = "app.autorun";
inline constexpr std::string_view kAutoConnectKey = "app.auto-connect";
inline constexpr std::string_view kUserCachedKey = "__user.cached";
inline constexpr std::string_view kLatestConfigKey = "__metadata.latest.config";

// The storage abstraction every consumer depends on.
class Database {
 public:
  virtual ~Database() = default;
  // Deleting a missing key is no error.
  virtual errors::Error DeleteKey(std::string_view key) = 0;
  // A failed lookup counts as absent.
  virtual bool HasKey(std::string_view key) = 0;
  // The stored bytes; empty when the key is missing or the lookup fails.
  virtual std::string Read(std::string_view key) = 0;
  // Closes the store; later operations fail (Read gives empty bytes).
  virtual errors::Error Shutdown() = 0;
  // Replaces the value of `key` (one row per key).
  virtual errors::Error Write(std::string_view key, std::string_view value) = 0;
};

// Opens the SQLite store at `path` (a file, or ":memory:"), creating the
// table or adding missing columns. A file that cannot be opened, or whose
// schema cannot be set up, is deleted and made anew (its rows are lost).
// Errors carry a stack.
errors::Result<std::shared_ptr<Database>> Connect(const std::string& path);

// Connect, falling back to an in-memory store (state lost at exit) when the
// file cannot be used at all. Fails only when memory fails too.
errors::Result<std::shared_ptr<Database>> OpenStore(const std::string& path);

// The typed view on the store that consumers receive from the registry. The
// five Database operations forward unchanged.
class AppData : public Database {
 public:
  explicit AppData(std::shared_ptr<Database> db);

  errors::Error DeleteKey(std::string_view key) override;
  bool HasKey(std::string_view key) override;
  std::string Read(std::string_view key) override;
  errors::Error Shutdown() override;
  errors::Error Write(std::string_view key, std::string_view value) override;

  bool GetBoolean(std::string_view key);
  // A failure is returned with a stack.
  errors::Error SetBoolean(std::string_view key, bool value);
  // The first 8 bytes as a little-endian number; 0 when fewer are stored.
  uint64_t ValueUint64(std::string_view key);
  errors::Error WriteUint64(std::string_view key, uint64_t value);

  bool GetGlobalMode() { return GetBoolean(kGlobalModeKey); }
  errors::Error SetGlobalMode(bool on) { return SetBoolean(kGlobalModeKey, on); }
  bool GetAutorun() { return GetBoolean(kAutorunKey); }
  errors::Error SetAutorun(bool on) { return SetBoolean(kAutorunKey, on); }
  bool GetAutoConnect() { return GetBoolean(kAutoConnectKey); }
  errors::Error SetAutoConnect(bool on) { return SetBoolean(kAutoConnectKey, on); }

 private:
  std::shared_ptr<Database> db_;
};

// The encodings, exposed for code that reads raw values.
std::string EncodeBool(bool value);
bool DecodeBool(std::string_view bytes);
std::string EncodeUint64(uint64_t value);

// Registry constructors: the store on "<data directory>/state.db" (with the
// in-memory fallback), and the AppData on the registry's Database.
errors::Result<std::shared_ptr<Database>> BuildSqliteDatabase(registry::Registry& registry);
errors::Result<std::shared_ptr<AppData>> BuildAppData(registry::Registry& registry);

// Route builder: "GET", "PUT", "DELETE" "/api/state/:key" and "POST"
// "/api/setUser" on the registry's Backend.
errors::Error BuildDatabaseRoute(registry::Registry& registry);

// Names the crash-report user from "__user.cached" when it is not empty.
errors::Error LoadSentryFromCache(registry::Registry& registry);

}  // namespace database
