/*
 * Tests the SQLite store end to end on real files in a TempDir. It covers byte round trips,
 * persistence across reopening, the table layout, migration and repair of bad files, the in-memory
 * fallback, and concurrent use. Query and Head inspect the file apart from the store, through a
 * separate read-only SQLite connection or the file's raw leading bytes, so these checks do not go
 * through the code under test.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "pkgs/database/database.h"
#include "pkgs/database/test_dir.h"

namespace database {
namespace {

using testing::TempDir;

// Runs a query on the file with a connection of its own and returns the
// first column of every row as text.
std::vector<std::string> Query(const std::string& path, const std::string& sql) {
  // A read-only connection sees only committed rows. A NULL column comes back as the text "NULL",
  // and a failed open gives an empty list.
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, sql.c_str(),
        [](void* out, int, char** values, char**) {
          static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "NULL");
          return 0;
        },
        &rows, nullptr);
  }
  sqlite3_close(db);
  return rows;
}

std::string Head(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  // Reads at most n bytes; the result is shorter when the file is.
  std::string bytes(n, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(n));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

TEST(Store, ReadsWritesAndDeletesBytes) {
  TempDir dir;
  auto db = Connect(dir.File("state.db"));
  ASSERT_TRUE(db.ok()) << db.error().message();
  Database& store = **db;

  EXPECT_EQ(store.Read("never"), "");
  EXPECT_FALSE(store.HasKey("never"));
  // A missing key reads empty, counts as absent, and deletes without error.
  EXPECT_FALSE(store.DeleteKey("never"));

  // The embedded NUL and 0xff bytes must survive, which holds because values are bound as blobs.
  const std::string binary("a\0b\xff", 4);
  ASSERT_FALSE(store.Write("k", binary));
  EXPECT_EQ(store.Read("k"), binary);
  EXPECT_TRUE(store.HasKey("k"));

  ASSERT_FALSE(store.Write("k", "second"));
  EXPECT_EQ(store.Read("k"), "second");
  // Replacing "k" leaves one row, not two.
  EXPECT_EQ(Query(dir.File("state.db"), "SELECT count(*) FROM key_values"),
            std::vector<std::string>{"1"});

  ASSERT_FALSE(store.Write("empty", ""));
  // An empty value reads the same as a missing key, but HasKey tells them apart.
  EXPECT_TRUE(store.HasKey("empty"));

  ASSERT_FALSE(store.DeleteKey("k"));
  EXPECT_FALSE(store.HasKey("k"));
  EXPECT_EQ(store.Read("k"), "");
}

TEST(Store, KeepsRowsAcrossReopening) {
  TempDir dir;
  {
    auto db = Connect(dir.File("state.db"));
    ASSERT_TRUE(db.ok());
    ASSERT_FALSE((*db)->Write("__metadata.latest.config", "mixed-port: 7890\n"));
    EXPECT_FALSE((*db)->Shutdown());
    // After Shutdown, writes fail and reads give empty bytes, yet the rows written before remain
    // in the file for the next Connect.
    EXPECT_TRUE((*db)->Write("x", "y")) << "a closed store refuses writes";
    EXPECT_EQ((*db)->Read("__metadata.latest.config"), "");
  }
  auto db = Connect(dir.File("state.db"));
  ASSERT_TRUE(db.ok());
  EXPECT_EQ((*db)->Read("__metadata.latest.config"), "mixed-port: 7890\n");
}

TEST(Store, FileHoldsOnlyTheKeyValueTable) {
  TempDir dir;
  ASSERT_TRUE(Connect(dir.File("state.db")).ok());
  const std::string file = dir.File("state.db");
  // The file must hold exactly one table, with key as a text primary key (pk 1) and value as a
  // blob.
  EXPECT_EQ(Query(file, "SELECT name FROM sqlite_master WHERE type = 'table'"),
            std::vector<std::string>{"key_values"});
  EXPECT_EQ(
      Query(file,
            "SELECT name || ' ' || lower(type) || ' ' || pk FROM pragma_table_info('key_values')"),
      (std::vector<std::string>{"key text 1", "value blob 0"}));
}

TEST(Connect, AddsMissingColumnsAndKeepsRows) {
  TempDir dir;
  const std::string file = dir.File("state.db");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  // An older layout: key only, with one row and no value column yet.
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE key_values (key text, PRIMARY KEY (key));"
                         "INSERT INTO key_values VALUES ('app.autorun')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  auto db = Connect(file);
  ASSERT_TRUE(db.ok()) << db.error().message();
  // The old row survives the ALTER TABLE and now has a NULL value.
  EXPECT_TRUE((*db)->HasKey("app.autorun"));
  ASSERT_FALSE((*db)->Write("app.autorun", EncodeBool(true)));
  EXPECT_EQ((*db)->Read("app.autorun"), "\x01");
}

TEST(Connect, ReplacesAFileThatIsNotADatabase) {
  TempDir dir;
  const std::string file = dir.File("state.db");
  // A text file sits where the database should be, next to a leftover journal; both must be
  // replaced rather than read.
  std::ofstream(file) << "this is not an SQLite database, just some text that is long enough "
                         "to fill a header page of the format, and then a bit more text.";
  std::ofstream(file + "-journal") << "stale journal";

  auto db = Connect(file);
  ASSERT_TRUE(db.ok()) << db.error().message();
  // A new database file starts with the 16-byte SQLite header string, which shows the text was
  // replaced.
  EXPECT_EQ(Head(file, 16), std::string("SQLite format 3\0", 16));
  EXPECT_FALSE(std::filesystem::exists(file + "-journal"));
  AppData data(*db);
  // The replacement store is empty, so every named boolean reads false until it is set.
  EXPECT_FALSE(data.GetGlobalMode());
  EXPECT_FALSE(data.GetAutorun());
  EXPECT_FALSE(data.GetAutoConnect());
  ASSERT_FALSE(data.SetAutorun(true));
  EXPECT_TRUE(data.GetAutorun());
}

TEST(OpenStore, FallsBackToMemoryWhenTheFileCanNeverBeOpened) {
  TempDir dir;
  // A directory full of files where the database should be: it can be
  // neither opened nor deleted.
  const std::string file = dir.File("state.db");
  // A directory cannot be opened as a database and unlink refuses it, so both the first open and
  // the retry fail.
  std::filesystem::create_directory(file);
  std::ofstream(file + "/keep") << "user data";

  EXPECT_FALSE(Connect(file).ok());
  auto db = OpenStore(file);
  ASSERT_TRUE(db.ok()) << db.error().message();
  ASSERT_FALSE((*db)->Write("app.state.user", "{}"));
  EXPECT_EQ((*db)->Read("app.state.user"), "{}");
  // Only the database file and its journals are ever deleted, so the directory's contents stay.
  EXPECT_TRUE(std::filesystem::exists(file + "/keep")) << "nothing outside the file is deleted";
}

TEST(Connect, MemoryNeverTouchesAFileOfThatName) {
  TempDir dir;
  auto cwd = std::filesystem::current_path();
  // Switching into the temp directory makes a relative ":memory:" file the one the name would
  // find.
  std::filesystem::current_path(dir.path());
  std::ofstream(":memory:") << "not ours";
  auto db = Connect(":memory:");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(db.ok());
  // The file of that name is still there: ":memory:" opens a memory store, and RemoveFiles skips
  // that name.
  EXPECT_TRUE(std::filesystem::exists(dir.File(":memory:")));
}

// Replacing a key while others read it: readers always see a value, and
// writes of other keys are never lost.
TEST(Store, ConcurrentWritesAndReadsLoseNothing) {
  TempDir dir;
  auto db = Connect(dir.File("state.db"));
  ASSERT_TRUE(db.ok());
  Database& store = **db;
  ASSERT_FALSE(store.Write("shared", "v0"));

  constexpr int kThreads = 6;
  constexpr int kRounds = 100;
  std::atomic<int> missing{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (store.Write("shared", "v" + std::to_string(i))) ++failures;
        if (store.Write("own." + std::to_string(t) + "." + std::to_string(i), "x")) ++failures;
        // Other threads replace "shared" at any time; an empty read would mean a reader saw the
        // key between the delete and the insert.
        if (store.Read("shared").empty()) ++missing;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(missing, 0);
  // 6 threads × 100 rounds give 600 keys of their own, and "shared" makes 601 rows.
  EXPECT_EQ(Query(dir.File("state.db"), "SELECT count(*) FROM key_values"),
            std::vector<std::string>{std::to_string(kThreads * kRounds + 1)});
}

}  // namespace
}  // namespace database
