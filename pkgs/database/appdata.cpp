// AppData: the typed accessors and the value encodings.
#include "pkgs/database/database.h"

namespace database {

// A boolean is stored as one byte, 1 for true and 0 for false.
std::string EncodeBool(bool value) { return std::string(1, value ? '\x01' : '\x00'); }

// An empty value, or any first byte other than 1, reads as false.
bool DecodeBool(std::string_view bytes) { return !bytes.empty() && bytes[0] == '\x01'; }

// Little-endian: byte i holds bits 8i to 8i+7, so 0x0102 is stored as 02 01 followed by six zero
// bytes.
std::string EncodeUint64(uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return bytes;
}

AppData::AppData(std::shared_ptr<Database> db) : db_(std::move(db)) {}

errors::Error AppData::DeleteKey(std::string_view key) { return db_->DeleteKey(key); }
bool AppData::HasKey(std::string_view key) { return db_->HasKey(key); }
std::string AppData::Read(std::string_view key) { return db_->Read(key); }
errors::Error AppData::Shutdown() { return db_->Shutdown(); }
errors::Error AppData::Write(std::string_view key, std::string_view value) {
  return db_->Write(key, value);
}

bool AppData::GetBoolean(std::string_view key) { return DecodeBool(Read(key)); }

// Write errors are wrapped with Trace here, unlike in WriteUint64.
errors::Error AppData::SetBoolean(std::string_view key, bool value) {
  return errors::Trace(Write(key, EncodeBool(value)));
}

// A value shorter than 8 bytes reads as 0, and bytes past the eighth are ignored. Reading from
// byte 7 down to byte 0 rebuilds the little-endian order that EncodeUint64 writes.
uint64_t AppData::ValueUint64(std::string_view key) {
  std::string bytes = Read(key);
  if (bytes.size() < 8) return 0;
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

errors::Error AppData::WriteUint64(std::string_view key, uint64_t value) {
  return Write(key, EncodeUint64(value));
}

}  // namespace database
