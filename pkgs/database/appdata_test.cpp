/*
 * Tests AppData's typed encodings over an in-memory store: booleans as one byte, numbers as eight
 * little-endian bytes, the named setting keys, and a failed write after Shutdown. Each test builds
 * its own store through MemoryAppData, so no keys are shared between tests.
 */
#include <gtest/gtest.h>

#include "pkgs/database/database.h"

namespace database {
namespace {

// Each call opens a separate ":memory:" store, so a test never sees another test's keys.
std::shared_ptr<AppData> MemoryAppData() {
  auto db = Connect(":memory:");
  EXPECT_TRUE(db.ok());
  return std::make_shared<AppData>(*db);
}

TEST(Boolean, WritesOneByte) {
  auto data = MemoryAppData();
  ASSERT_FALSE(data->SetBoolean("b", true));
  EXPECT_EQ(data->Read("b"), std::string("\x01", 1));
  ASSERT_FALSE(data->SetBoolean("b", false));
  EXPECT_EQ(data->Read("b"), std::string("\x00", 1));
  EXPECT_TRUE(data->HasKey("b"));
}

// Only a first byte of exactly 0x01 reads true, and bytes after it are ignored. So "\x01\x00" is
// true, while the text "1" (byte 0x31), 0x02, an empty value and a missing key are all false.
TEST(Boolean, OnlyAFirstByteOfOneReadsTrue) {
  auto data = MemoryAppData();
  struct Case {
    std::optional<std::string> stored;  // nothing: key missing
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, false},           {std::string(), false},
      {std::string("1"), false},  // the text "1" as the page's state route writes it
      {std::string("\x00", 1), false}, {std::string("\x02", 1), false},
      {std::string("\x01", 1), true},  {std::string("\x01\x00", 2), true},
  };
  for (const auto& c : cases) {
    // Deleting first makes each case start with the key absent; deleting a key that is already
    // missing is no error.
    ASSERT_FALSE(data->DeleteKey("k"));
    if (c.stored) {
      ASSERT_FALSE(data->Write("k", *c.stored));
    }
    EXPECT_EQ(data->GetBoolean("k"), c.want) << (c.stored ? *c.stored : "<missing>");
  }
}

TEST(Uint64, EightBytesLittleEndian) {
  auto data = MemoryAppData();
  ASSERT_FALSE(data->WriteUint64("n", 1));
  EXPECT_EQ(data->Read("n"), std::string("\x01\0\0\0\0\0\0\0", 8));
  // 0x0102030405060708 is stored least significant byte first, so the bytes run 08 07 06 05 04 03
  // 02 01.
  ASSERT_FALSE(data->WriteUint64("n", 0x0102030405060708ull));
  EXPECT_EQ(data->Read("n"), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(data->ValueUint64("n"), 0x0102030405060708ull);
  // "abc" holds only 3 of the 8 bytes ValueUint64 needs, so it reads 0, the same as a missing key.
  ASSERT_FALSE(data->Write("short", "abc"));
  EXPECT_EQ(data->ValueUint64("short"), 0u);
  EXPECT_EQ(data->ValueUint64("missing"), 0u);
}

TEST(NamedSettings, UseTheirKeys) {
  auto data = MemoryAppData();
  struct Case {
    std::string_view key;
    std::function<errors::Error(bool)> set;
    std::function<bool()> get;
  };
  const Case cases[] = {
      {"clash.mode.global", [&](bool v) { return data->SetGlobalMode(v); },
       [&] { return data->GetGlobalMode(); }},
      {"app.autorun", [&](bool v) { return data->SetAutorun(v); },
       [&] { return data->GetAutorun(); }},
      {"app.auto-connect", [&](bool v) { return data->SetAutoConnect(v); },
       [&] { return data->GetAutoConnect(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_FALSE(c.get());
    ASSERT_FALSE(c.set(true));
    EXPECT_TRUE(c.get());
    // Comparing with the one-character string "\x01" checks two things: the setter used the named
    // key, and it wrote exactly one byte.
    EXPECT_EQ(data->Read(c.key), "\x01");
  }
}

TEST(Boolean, FailedWriteCarriesAStack) {
  auto data = MemoryAppData();
  // After Shutdown the store refuses writes, so SetBoolean must return an error with a stack. The
  // read falls back to false because Read then gives empty bytes.
  ASSERT_FALSE(data->Shutdown());
  errors::Error err = data->SetBoolean("b", true);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.HasStack());
  EXPECT_FALSE(data->GetBoolean("b"));
}

}  // namespace
}  // namespace database
