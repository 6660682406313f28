/*
 * Tests the JSON document and its column form. They cover key order through parsing, insertion and
 * dumping, round trips through Blob and text, the messages for non-text kinds, rejection of text
 * that is not an object, UTF-8 replacement, and a round trip through an in-memory SQLite table
 * declared with kColumnType.
 */
#include "utils/pkgs/json/json.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>

namespace json {
namespace {

TEST(JSON, KeysKeepInsertionOrder) {
  JSON doc = JSON::parse(R"({"mixed-port": 7890, "allow-lan": false, "dns": {"z": 1, "a": 2}})");
  doc["external-controller"] = "127.0.0.1:9090";
  // The nested "z" staying before "a" shows order is kept at every level, and the added key comes
  // last.
  EXPECT_EQ(doc.dump(), R"({"mixed-port":7890,"allow-lan":false,"dns":{"z":1,"a":2},)"
                        R"("external-controller":"127.0.0.1:9090"})");
}

TEST(JSONColumn, ReadsObjectsFromBytesAndText) {
  const JSON doc = JSON::parse(R"({"b": [1, "two"], "a": {"c": null}})");
  auto from_blob = FromColumn(ToColumn(doc));
  ASSERT_TRUE(from_blob.ok()) << from_blob.error().message();
  // Comparing dump text checks key order as well as values.
  EXPECT_EQ(from_blob->dump(), doc.dump());

  auto from_text = FromColumn(std::string(R"({"k": "v"})"));
  ASSERT_TRUE(from_text.ok());
  EXPECT_EQ((*from_text)["k"], "v");
}

TEST(JSONColumn, OtherStoredKindsFailWithTheirTextForm) {
  struct Case {
    ColumnValue value;
    std::string message;
  };
  // Each message is the fixed prefix followed directly by the value's ColumnText.
  const Case cases[] = {
      {int64_t{42}, "Failed to unmarshal JSONB value:42"},
      {1.5, "Failed to unmarshal JSONB value:1.5"},
      {Null{}, "Failed to unmarshal JSONB value:<nil>"},
  };
  for (const auto& c : cases) {
    auto got = FromColumn(c.value);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(JSONColumn, TextThatIsNotAnObjectFails) {
  // Each text is tried both as Blob and as plain text, and the empty text fails as well.
  for (std::string text : {"not json", "[1, 2]", "\"text\"", ""}) {
    EXPECT_FALSE(FromColumn(Blob{text}).ok()) << text;
    EXPECT_FALSE(FromColumn(text).ok()) << text;
  }
}

TEST(JSONColumn, InvalidUtf8IsReplacedWhenWritten) {
  JSON doc = {{"name", std::string("a\xff")}};
  // The invalid byte 0xFF becomes U+FFFD, written in UTF-8 as EF BF BD.
  EXPECT_EQ(ToColumn(doc).bytes, "{\"name\":\"a\xEF\xBF\xBD\"}");
}

// The column form survives a real SQLite table whose column is declared with
// the JSON type name.
TEST(JSONColumn, RoundTripsThroughSqlite) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  // The handle is closed by sqlite3_close even when an ASSERT returns early.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  std::string create = "CREATE TABLE docs (doc " + std::string(kColumnType) + ")";
  ASSERT_EQ(sqlite3_exec(db.get(), create.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);

  const JSON doc = JSON::parse(R"({"z": 1, "a": "x"})");
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.get(), "INSERT INTO docs VALUES (?)", -1, &stmt, nullptr),
            SQLITE_OK);
  const std::string bytes = ToColumn(doc).bytes;
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns.
  sqlite3_bind_blob(stmt, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);

  ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT doc FROM docs", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // This confirms the declared JSON type did not turn the bound blob into another storage class,
  // so the read side gets the Blob alternative.
  ASSERT_EQ(sqlite3_column_type(stmt, 0), SQLITE_BLOB);
  const char* data = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
  // The length comes from sqlite3_column_bytes because the blob is not NUL-terminated.
  ColumnValue stored = Blob{std::string(data, sqlite3_column_bytes(stmt, 0))};
  sqlite3_finalize(stmt);

  auto read = FromColumn(stored);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->dump(), R"({"z":1,"a":"x"})");
}

}  // namespace
}  // namespace json
