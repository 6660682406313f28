/*
 * Converts YAML text into JSON. YamlToJson loads the document with yaml-cpp, and Convert walks the
 * node tree recursively: null and undefined nodes become null, sequences become arrays, and maps
 * become objects keyed by each key's scalar text. Quoted scalars stay strings. Plain scalars go
 * through PlainScalar, which recognises null, booleans, decimal and hex integers and floats, and
 * otherwise keeps the text. Any yaml-cpp exception is rethrown as ConfigError with a "yaml: "
 * prefix.
 */
#include <yaml-cpp/yaml.h>

#include <regex>

#include "core/config/config.h"

namespace core::config {
namespace {

// Plain scalars follow the YAML 1.2 core schema, so "yes" and "on" stay text.
Json PlainScalar(const std::string& s) {
  static const std::regex kInt(R"([-+]?[0-9]+)");
  static const std::regex kHex(R"(0x[0-9a-fA-F]+)");
  static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  try {
    // The regex runs before stoll, so input such as "12abc" never reaches the conversion. A
    // 20-digit integer matches kInt, but stoll throws out_of_range on it, so the value comes back
    // as the string.
    if (std::regex_match(s, kInt)) return std::stoll(s);
    // Base 16 lets stoll accept the "0x" prefix itself. A signed form such as "-0x1F" fails kHex
    // and falls through to kFloat and then to text.
    if (std::regex_match(s, kHex)) return std::stoll(s, nullptr, 16);
    // kInt is tried first, so "42" becomes an integer rather than 42.0. kFloat also accepts ".5",
    // "5." and "1e3", and "1e3" yields 1000.0.
    if (std::regex_match(s, kFloat)) return std::stod(s);
  } catch (const std::out_of_range&) {
    return s;  // too large for a number: keep the text
  }
  return s;
}

Json Convert(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      // yaml-cpp tags quoted scalars "!" and plain ones "?".
      if (node.Tag() == "!") return node.Scalar();
      return PlainScalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      Json arr = Json::array();
      for (const auto& item : node) arr.push_back(Convert(item));
      return arr;
    }
    case YAML::NodeType::Map: {
      Json obj = Json::object();
      // The key is always its raw scalar text, so keys written as 1 or true become the object keys
      // "1" and "true".
      for (const auto& kv : node) obj[kv.first.Scalar()] = Convert(kv.second);
      return obj;
    }
  }
  // Reached only when Type() returns a value outside the listed cases.
  return nullptr;
}

}  // namespace

Json YamlToJson(std::string_view yaml) {
  try {
    return Convert(YAML::Load(std::string(yaml)));
  } catch (const YAML::Exception& e) {
    throw ConfigError("yaml: " + std::string(e.what()));
  }
}

}  // namespace core::config
