// The SQLite implementation of Database and the opening algorithm with its
// repair.
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "pkgs/database/database.h"
#include "pkgs/logging/logging.h"
#include "pkgs/safe/safe.h"

namespace database {
namespace {

constexpr const char* kMemory = ":memory:";
// How long a connection waits for another connection's lock before a statement fails as busy.
constexpr int kBusyTimeoutMs = 5000;

// A null handle means sqlite3_open_v2 could not even allocate the connection, so there is no
// handle to ask for a message.
errors::Error SqliteError(sqlite3* db, std::string_view what) {
  return errors::Errorf("{}: {}", what, db ? sqlite3_errmsg(db) : "out of memory");
}

// One prepared statement; parameters are always bound, never spliced in.
class Statement {
 public:
  // A failed prepare leaves stmt_ null, and every method then degrades: Bind does nothing and Step
  // gives SQLITE_ERROR. Callers therefore check only the result of Step.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (db_) sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr);
  }
  // sqlite3_finalize accepts a null statement, so a failed prepare needs no special case.
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  void Bind(int index, std::string_view bytes, bool as_blob) {
    if (!stmt_) return;
    if (as_blob) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, since the string_view need not outlive the
      // call. Values are bound as blobs so that bytes such as NUL or 0xff are stored verbatim;
      // keys are bound as UTF-8 text.
      sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_text64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  // Called only after Step gave SQLITE_ROW. SQLite returns a null pointer for a NULL column or a
  // zero-length blob, and both become an empty string.
  std::string ColumnBytes(int column) {
    const void* data = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string(static_cast<const char*>(data), size) : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs one statement without results; the error names `what`.
errors::Error Exec(sqlite3* db, const char* sql, std::string_view what) {
  Statement stmt(db, sql);
  if (!stmt.ok() || stmt.Step() != SQLITE_DONE) return SqliteError(db, what);
  return {};
}

errors::Error ClosedError() { return errors::Error("database is closed"); }

class SqliteDatabase : public Database {
 public:
  explicit SqliteDatabase(sqlite3* db) : db_(db) {}
  ~SqliteDatabase() override { Shutdown(); }

  // Deleting a missing key changes no rows but still ends in SQLITE_DONE, so it is no error.
  errors::Error DeleteKey(std::string_view key) override {
    std::lock_guard lock(mu_);
    if (!db_) return ClosedError();
    Statement del(db_, "DELETE FROM `key_values` WHERE `key` = ?");
    del.Bind(1, key, false);
    if (del.Step() != SQLITE_DONE) return SqliteError(db_, "delete key");
    return {};
  }

  bool HasKey(std::string_view key) override {
    std::lock_guard lock(mu_);
    // A closed store (null db_) and a failed query both yield nullopt, so HasKey reports false for
    // either.
    return Lookup(key).has_value();
  }

  std::string Read(std::string_view key) override {
    std::lock_guard lock(mu_);
    return Lookup(key).value_or(std::string());
  }

  errors::Error Shutdown() override {
    std::lock_guard lock(mu_);
    if (!db_) return {};
    // On failure db_ stays set, so the store keeps working and a later Shutdown, such as the
    // destructor's, tries again.
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) return SqliteError(db_, "close database");
    db_ = nullptr;
    return {};
  }

  // Delete and insert run in one transaction under the lock, so a failed
  // insert keeps the old value and no reader sees the key missing.
  errors::Error Write(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    if (!db_) return ClosedError();
    // IMMEDIATE takes the write lock up front, so a lock conflict with another connection shows up
    // here, before anything has changed.
    if (auto err = Exec(db_, "BEGIN IMMEDIATE", "write")) return err;
    Statement del(db_, "DELETE FROM `key_values` WHERE `key` = ?");
    del.Bind(1, key, false);
    del.Step();  // its outcome does not matter: the insert decides
    Statement insert(db_, "INSERT INTO `key_values` (`key`, `value`) VALUES (?, ?)");
    insert.Bind(1, key, false);
    insert.Bind(2, value, true);
    // Example: replacing "k" = "a" with "b" deletes the old row and inserts the new one; if the
    // insert fails, the rollback restores "a".
    if (insert.Step() != SQLITE_DONE) {
      errors::Error err = SqliteError(db_, "insert key");
      Exec(db_, "ROLLBACK", "rollback");
      return err;
    }
    // A failed COMMIT can leave the transaction open, so it is rolled back to keep the connection
    // usable for the next call.
    if (auto err = Exec(db_, "COMMIT", "commit")) {
      Exec(db_, "ROLLBACK", "rollback");
      return err;
    }
    return {};
  }

 private:
  // Requires mu_.
  std::optional<std::string> Lookup(std::string_view key) {
    Statement select(db_,
                     "SELECT `value` FROM `key_values` WHERE `key` = ? ORDER BY `key` LIMIT 1");
    select.Bind(1, key, false);
    // Anything but a row counts as absent: no match, a query error, or a closed store whose
    // statement never prepared.
    if (select.Step() != SQLITE_ROW) return std::nullopt;
    return select.ColumnBytes(0);
  }

  std::mutex mu_;  // guards db_ and keeps each operation's statements together
  sqlite3* db_;
};

errors::Result<sqlite3*> Open(const std::string& path) {
  sqlite3* db = nullptr;
  // FULLMUTEX has SQLite serialize use of the handle across threads, on top of mu_.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a handle even when it fails, so the handle is closed; closing
    // a null handle does nothing.
    errors::Error err = SqliteError(db, "open database");
    sqlite3_close(db);
    return err;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return db;
}

// Deletes the database file and the journals that belong to it, so a new
// file never replays a stale journal. A missing file is no error.
errors::Error RemoveFiles(const std::string& path) {
  // ":memory:" names no file, so a real file with that name in the working directory is left
  // alone.
  if (path == kMemory) return {};
  // Example: "/d/state.db" first loses "/d/state.db-journal", "-wal" and "-shm". Errors here are
  // ignored; only the removal of the main file is reported.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return errors::Errorf("remove {}: {}", path, std::strerror(errno));
  }
  return {};
}

// Creates key_values when missing and adds the columns it lacks.
errors::Error Migrate(sqlite3* db) {
  if (auto err = Exec(db,
                      "CREATE TABLE IF NOT EXISTS `key_values` "
                      "(`key` text, `value` blob, PRIMARY KEY (`key`))",
                      "create table key_values")) {
    return err;
  }
  std::set<std::string> columns;
  Statement info(db, "SELECT `name` FROM pragma_table_info('key_values')");
  int rc;
  while ((rc = info.Step()) == SQLITE_ROW) columns.insert(info.ColumnBytes(0));
  if (rc != SQLITE_DONE) return SqliteError(db, "read columns of key_values");
  if (!columns.contains("key")) {
    if (auto err = Exec(db, "ALTER TABLE `key_values` ADD COLUMN `key` text", "add column key")) {
      return err;
    }
  }
  if (!columns.contains("value")) {
    if (auto err =
            Exec(db, "ALTER TABLE `key_values` ADD COLUMN `value` blob", "add column value")) {
      return err;
    }
  }
  return {};
}

errors::Result<std::shared_ptr<Database>> ConnectOrThrow(const std::string& path) {
  auto opened = Open(path);
  if (!opened.ok()) {
    // When the first open fails, the files are removed and the open is retried once. The removal's
    // own error is not checked, because the retry decides.
    RemoveFiles(path);
    opened = Open(path);
    if (!opened.ok()) return errors::Trace(opened.error());
  }
  sqlite3* db = *opened;
  errors::Error err = Migrate(db);
  if (!err) return std::shared_ptr<Database>(std::make_shared<SqliteDatabase>(db));
  // An in-memory store has no file to replace, so a failed migration there is final.
  if (path == kMemory) {
    sqlite3_close(db);
    return errors::Trace(err);
  }
  // Whatever the file holds cannot be used: start again with an empty store.
  sqlite3_close(db);
  // A failed removal is only logged; the reopen below decides whether the store can be used.
  if (auto removed = RemoveFiles(path)) logging::Errorf("remove databse error: {}", removed);
  opened = Open(path);
  if (!opened.ok()) return errors::Trace(opened.error());
  db = *opened;
  // A second failed migration, this time on a fresh file, is final, and the handle is closed
  // before returning.
  if (auto again = Migrate(db)) {
    logging::Errorf("{}", again.message());
    sqlite3_close(db);
    return errors::Trace(again);
  }
  return std::shared_ptr<Database>(std::make_shared<SqliteDatabase>(db));
}

}  // namespace

// Anything thrown while opening, such as a failed allocation, is turned into a traced error
// instead of escaping to the caller.
errors::Result<std::shared_ptr<Database>> Connect(const std::string& path) {
  try {
    return ConnectOrThrow(path);
  } catch (...) {
    errors::Error err = safe::CurrentExceptionError();
    logging::Errorf("{}", err.message());
    return errors::Trace(err);
  }
}

// Example: a directory at path can be neither opened nor removed, so Connect fails and the store
// lives in memory, losing its rows at exit.
errors::Result<std::shared_ptr<Database>> OpenStore(const std::string& path) {
  auto db = Connect(path);
  if (db.ok()) return db;
  logging::Errorf("open state store error: {}, keeping state in memory", db.error());
  return Connect(kMemory);
}

}  // namespace database
