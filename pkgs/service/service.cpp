/*
 * Implements the protocol pieces shared with the client: the socket path, with an environment
 * override, and ClashData's JSON form. to_json writes all eight keys in a fixed order; from_json
 * reads any subset of them, leaves absent or null keys untouched, and throws nlohmann exceptions
 * for wrong types or an out-of-range port.
 */
#include "pkgs/service/service.h"

#include <fmt/format.h>

#include <cstdlib>

namespace service {

std::string SocketPath() {
  // An empty variable counts as unset.
  if (const char* override_path = std::getenv(kSocketPathEnv); override_path && *override_path) {
    return override_path;
  }
  return fmt::format("/tmp/{}.sock", "VUSK Service");
}

void to_json(nlohmann::ordered_json& j, const ClashData& d) {
  j = nlohmann::ordered_json{
      {"bin_path", d.BinaryPath},
      {"config_dir", d.ConfigDir},
      {"config_file", d.ConfigFile},
      {"log_file", d.LogFile},
      {"pid", d.Process},
      {"profile", d.Profile},
      {"management_port", d.ManagementPort},
      {"management_password", d.ManagementPassword},
  };
}

void from_json(const nlohmann::ordered_json& j, ClashData& d) {
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(302, "ClashData must be an object", &j);
  }
  auto read = [&j](const char* key, auto& field) {
    // Absent or null keys leave the field as it was.
    if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(field);
  };
  read("bin_path", d.BinaryPath);
  read("config_dir", d.ConfigDir);
  read("config_file", d.ConfigFile);
  read("log_file", d.LogFile);
  read("pid", d.Process);
  read("profile", d.Profile);
  if (auto it = j.find("management_port"); it != j.end() && !it->is_null()) {
    // Read as a 64-bit value so the range check comes before narrowing: 70000 throws instead of
    // wrapping to 4464.
    auto port = it->get<int64_t>();
    if (port < 0 || port > 65535) {
      throw nlohmann::json::out_of_range::create(406, "management_port out of range", &j);
    }
    d.ManagementPort = static_cast<uint16_t>(port);
  }
  read("management_password", d.ManagementPassword);
}

}  // namespace service
