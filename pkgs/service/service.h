// The daemon socket protocol, shared by the daemon and the client program:
// where the socket lives and the start record `ClashData`. No server code
// here, so the client links only this.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace service {

// Version of the socket protocol ("GET" "/version").
inline constexpr uint64_t kProtocolVersion = 3;

// The socket path of earlier releases; the daemon deletes it when it listens.
inline constexpr std::string_view kLegacySocketPath = "/tmp/net.vusk.macos.daemon.sock";

// For tests only: when set, this environment variable names the socket path
// instead of the fixed one (installed daemons never set it).
inline constexpr const char* kSocketPathEnv = "VUSK_SERVICE_SOCKET";

// "/tmp/VUSK Service.sock" (with a blank), unless kSocketPathEnv is set.
std::string SocketPath();

// What the client asks the daemon to start, and what the daemon reports
// back. JSON keys, in this order: "bin_path", "config_dir", "config_file",
// "log_file", "pid", "profile", "management_port", "management_password".
// Missing keys keep their zero value.
struct ClashData {
  std::string BinaryPath;  // the core program
  std::string ConfigDir;   // the core's working folder ("-d")
  std::string ConfigFile;  // its configuration file ("-f")
  std::string LogFile;     // receives the core's output
  int64_t Process = 0;     // the client's process id; the core dies with it
  std::string Profile;     // YAML written into ConfigFile first; empty keeps the file
  uint16_t ManagementPort = 0;
  std::string ManagementPassword;

  bool operator==(const ClashData&) const = default;
};

void to_json(nlohmann::ordered_json& j, const ClashData& d);
// Throws nlohmann::json::exception for a value of the wrong type.
void from_json(const nlohmann::ordered_json& j, ClashData& d);

}  // namespace service
