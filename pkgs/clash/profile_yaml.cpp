// Profiles between YAML and JSON objects. Keys keep their order; scalars keep
// their YAML types: a quoted "7890" stays a text and is written quoted again,
// a plain 7890 is a number. Plain scalars are read with the YAML 1.2 core
// schema, the one the core reads profiles with.
#include <yaml-cpp/yaml.h>

#include <regex>
#include <stdexcept>

#include "pkgs/clash/clash.h"

namespace clash {
namespace {

using json::JSON;

JSON PlainScalar(const std::string& s) {
  static const std::regex kInt(R"([-+]?[0-9]+)");
  static const std::regex kOctal(R"(0o[0-7]+)");
  static const std::regex kHex(R"(0x[0-9a-fA-F]+)");
  static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  try {
    if (std::regex_match(s, kInt)) return s[0] == '-' ? JSON(std::stoll(s)) : JSON(std::stoull(s));
    if (std::regex_match(s, kOctal)) return std::stoull(s.substr(2), nullptr, 8);
    if (std::regex_match(s, kHex)) return std::stoull(s.substr(2), nullptr, 16);
    if (std::regex_match(s, kFloat)) return std::stod(s);
  } catch (const std::out_of_range&) {
    // Too large for a number: kept as its text (and written back plain).
  }
  return s;
}

JSON Convert(const YAML::Node& node);

// "<<: *base" merges the keys of the mapping (or mappings) it names that the
// mapping does not set itself.
void MergeInto(JSON& object, const YAML::Node& merged) {
  auto add = [&object](const YAML::Node& map) {
    if (!map.IsMap()) return;
    JSON converted = Convert(map);
    for (auto& [key, value] : converted.items()) {
      if (!object.contains(key)) object[key] = value;
    }
  };
  if (merged.IsSequence()) {
    for (const auto& map : merged) add(map);
  } else {
    add(merged);
  }
}

JSON Convert(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      // yaml-cpp tags quoted scalars "!" and plain ones "?".
      if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return node.Scalar();
      return PlainScalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      JSON array = JSON::array();
      for (const auto& item : node) array.push_back(Convert(item));
      return array;
    }
    case YAML::NodeType::Map: {
      JSON object = JSON::object();
      YAML::Node merge;
      for (const auto& kv : node) {
        const std::string key = kv.first.Scalar();
        if (key == "<<" && kv.first.Tag() != "!") {
          merge = kv.second;
          continue;
        }
        object[key] = Convert(kv.second);
      }
      if (merge) MergeInto(object, merge);
      return object;
    }
  }
  return nullptr;
}

// A text that a reader would take for something else (a number, a boolean,
// null, or a YAML 1.1 boolean word) is written quoted.
bool NeedsQuotes(const std::string& s) {
  static const std::regex kYaml11Bool(R"(y|Y|yes|Yes|YES|n|N|no|No|NO|on|On|ON|off|Off|OFF)");
  static const std::regex kSpecialFloat(R"([-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  return !PlainScalar(s).is_string() || std::regex_match(s, kYaml11Bool) ||
         std::regex_match(s, kSpecialFloat);
}

void Emit(YAML::Emitter& out, const JSON& value) {
  switch (value.type()) {
    case JSON::value_t::object:
      out << YAML::BeginMap;
      for (auto& [key, item] : value.items()) {
        out << YAML::Key;
        if (NeedsQuotes(key)) out << YAML::DoubleQuoted;
        out << key << YAML::Value;
        Emit(out, item);
      }
      out << YAML::EndMap;
      return;
    case JSON::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& item : value) Emit(out, item);
      out << YAML::EndSeq;
      return;
    case JSON::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (NeedsQuotes(s)) out << YAML::DoubleQuoted;
      out << s;
      return;
    }
    case JSON::value_t::null:
    case JSON::value_t::discarded:
      out << YAML::Null;
      return;
    default:
      // Booleans and numbers in their JSON form, which the core schema reads
      // back as the same type (a float keeps its ".0").
      out << value.dump();
      return;
  }
}

}  // namespace

JSON DecodeProfile(std::string_view yaml) {
  YAML::Node root = YAML::Load(std::string(yaml));
  if (root.IsNull()) return JSON::object();
  if (!root.IsMap()) throw std::runtime_error("profile is not a mapping");
  return Convert(root);
}

std::string EncodeProfile(const JSON& object) {
  YAML::Emitter out;
  Emit(out, object);
  if (!out.good()) throw std::runtime_error("encode profile: " + out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

std::string RewriteProfile(std::string_view profile, const JSON* tun) {
  JSON object;
  try {
    object = DecodeProfile(profile);
  } catch (const std::exception&) {
    return std::string(profile);
  }
  object["mode"] = "Rule";
  for (const char* key : {"mixed-port", "port", "socks-port"}) object.erase(key);
  if (tun) {
    for (auto& [key, value] : tun->items()) object[key] = value;
  }
  try {
    return EncodeProfile(object);
  } catch (const std::exception&) {
    return std::string(profile);  // not expected for an object just decoded
  }
}

}  // namespace clash
