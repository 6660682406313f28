// The generic JSON document of the client: an object from text keys to values
// of any JSON kind, whose keys keep the order in which they were added
// (configuration documents are written back in the order they were read).
//
// A `JSON` can also be stored as a database column: its column type name is
// "JSON", it is written as its JSON text (bytes) and read back from bytes or
// text that hold a JSON object.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "pkgs/errors/errors.h"

namespace json {

using JSON = nlohmann::ordered_json;

// The column type name used when a `JSON` is a table column.
inline constexpr std::string_view kColumnType = "JSON";

// A stored column value as the database hands it over.
struct Blob {
  std::string bytes;
};
struct Null {};
using ColumnValue = std::variant<Null, int64_t, double, std::string, Blob>;

// The column form: the compact JSON text as bytes. Invalid UTF-8 in texts is
// replaced by U+FFFD rather than failing.
Blob ToColumn(const JSON& value);

// Reads a column: bytes or text holding a JSON object. Any other stored kind
// fails with "Failed to unmarshal JSONB value:" followed by the value's
// default text form; text that is not a JSON object fails with the parser's
// message.
errors::Result<JSON> FromColumn(const ColumnValue& value);

// The default text form of a column value ("<nil>", "42", "1.5", the text).
std::string ColumnText(const ColumnValue& value);

}  // namespace json
