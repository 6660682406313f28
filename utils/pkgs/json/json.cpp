/*
 * Converts the ordered JSON document to and from database column values. ToColumn writes compact
 * text and replaces invalid UTF-8. FromColumn accepts only bytes or text, which ParseObject parses
 * without exceptions and requires to be an object. Any other stored kind fails with its ColumnText
 * form.
 */
#include "utils/pkgs/json/json.h"

#include <fmt/format.h>

namespace json {
namespace {

errors::Result<JSON> ParseObject(std::string_view text) {
  // With exceptions off, bad input yields a discarded value instead of throwing.
  JSON parsed = JSON::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return errors::Errorf("invalid JSON value: {}", text);
  if (!parsed.is_object()) {
    return errors::Errorf("JSON value is a {}, not an object", parsed.type_name());
  }
  return parsed;
}

}  // namespace

Blob ToColumn(const JSON& value) {
  return Blob{value.dump(-1, ' ', false, JSON::error_handler_t::replace)};
}

std::string ColumnText(const ColumnValue& value) {
  struct Visitor {
    std::string operator()(const Null&) const { return "<nil>"; }
    std::string operator()(int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(const Blob& v) const { return v.bytes; }
  };
  return std::visit(Visitor{}, value);
}

errors::Result<JSON> FromColumn(const ColumnValue& value) {
  if (const auto* blob = std::get_if<Blob>(&value)) return ParseObject(blob->bytes);
  if (const auto* text = std::get_if<std::string>(&value)) return ParseObject(*text);
  // There is no space after the colon, and the tests expect this exact message.
  return errors::Error("Failed to unmarshal JSONB value:" + ColumnText(value));
}

}  // namespace json
