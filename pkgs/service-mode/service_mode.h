// The client's side of the privileged daemon `orvikd`: an HTTP client on the
// daemon's Unix-domain socket with one operation per daemon route, the test
// whether the daemon is installed, its installation and removal with
// administrator rights, and the "/api/service-mode" routes.
//
// Every request has a 10-second limit and is sent once. When no reply
// arrives (socket missing, connection refused, time-out) the error is the
// operation's prefix, ": " and the cause, with a stack:
//
//   Version          "get clash version"    3, else "version mismatch"
//   Running          "check service running" true unless the status is 400
//   Data             "get clash info"       the record; all-empty when not a success
//   Start            "start clash"          any reply is success
//   Stop             "stop clash"           any reply is success
//   EnableDnsBlock   "enable dns block"     status < 400, else the reply's "error"
//   DisableDnsBlock  "disable dns block"    as EnableDnsBlock
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkgs/errors/errors.h"
#include "pkgs/http/http.h"
#include "pkgs/registry/registry.h"
#include "pkgs/service/service.h"

namespace servicemode {

// The socket protocol version this client speaks.
inline constexpr uint64_t kExpectedVersion = 3;

// The daemon interface the rest of the client uses. Safe to call from many
// threads at once.
class Service {
 public:
  virtual ~Service() = default;
  virtual errors::Result<service::ClashData> Data() = 0;
  virtual errors::Error DisableDnsBlock() = 0;
  virtual errors::Error EnableDnsBlock() = 0;
  // Shows the administrator prompt and runs `orvikd install -datadir <dir>`.
  virtual errors::Error Install() = 0;
  virtual errors::Result<bool> Running() = 0;
  virtual errors::Error Start(const service::ClashData& data) = 0;
  virtual errors::Error Stop() = 0;
  // Runs `orvikd remove` with administrator rights.
  virtual errors::Error Uninstall() = 0;
  virtual errors::Result<uint64_t> Version() = 0;
};

// The HTTP client of the daemon: the program's user agent, every connection
// to `socket_path`, 10-second limit.
http::Client buildHttpClient(const std::string& socket_path);

class OrvikService : public Service {
 public:
  // `daemon_program` is the `orvikd` that Install and Uninstall run.
  OrvikService(http::Client client, std::string daemon_program);

  errors::Result<service::ClashData> Data() override;
  errors::Error DisableDnsBlock() override;
  errors::Error EnableDnsBlock() override;
  errors::Error Install() override;
  errors::Result<bool> Running() override;
  errors::Error Start(const service::ClashData& data) override;
  errors::Error Stop() override;
  errors::Error Uninstall() override;
  errors::Result<uint64_t> Version() override;

 private:
  // Sends one request to the daemon; no reply is the error wrapped with `prefix`.
  errors::Result<http::Response> Send(const std::string& method, const std::string& path,
                                      const std::string& body, std::string_view prefix);
  errors::Error SwitchDnsBlock(const std::string& method, std::string_view prefix);

  http::Client client_;
  std::string daemon_program_;
};

// The registry's constructor of `Service`: the client of the daemon at
// service::SocketPath(), installing the `orvikd` of the bundle's Resources
// folder. Never fails and does not contact the daemon.
errors::Result<std::shared_ptr<Service>> NewWindowsService(registry::Registry& registry);

// Whether the daemon is installed and known to the system's service manager
// (macOS: its property list and `launchctl dumpstate`; Linux: its systemd
// unit and `systemctl is-active`, or its pid file and a live process).
bool Exist();

// Route builder: "GET /api/service-mode/version" and "POST /api/service-mode/".
errors::Error BuildServiceModeRoute(registry::Registry& registry);

}  // namespace servicemode
