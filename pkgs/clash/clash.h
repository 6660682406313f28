// The client's owner of the proxy core: its working folder, its start and
// stop through the daemon, the waits until daemon and core answer, the
// controller address and secret for the page, the patches of the core's
// configuration (TUN on and off, whole profiles), the "/api/clash" routes and
// the start-up steps that keep the core running with the client.
//
// The core is never started here directly: `Start` hands a
// service::ClashData to the daemon, which runs the core as root. Afterwards
// the manager talks to the core's REST controller on 127.0.0.1 with the port
// and secret it chose once for this process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkgs/api/api.h"
#include "pkgs/database/database.h"
#include "pkgs/errors/errors.h"
#include "pkgs/http/http.h"
#include "pkgs/registry/registry.h"
#include "pkgs/service-mode/service_mode.h"
#include "utils/pkgs/json/json.h"

namespace clash {

// The profile a first start uses when none was installed.
inline constexpr std::string_view kDefaultProfile = "rules: ['MATCH,DIRECT']";

// What the page needs to reach the core. JSON keys in this order: "password",
// "addr", "running", "tunUp".
struct CredInfo {
  std::string Password;
  std::string Addr;  // "http://127.0.0.1:<port>"
  bool RunningStatus = false;
  bool TunUp = false;
};
void to_json(nlohmann::ordered_json& j, const CredInfo& info);

// The part of the core's "GET /configs" the client reads.
struct RemoteConfig {
  struct {
    bool Enabled = false;  // "tun" -> "enable"
  } Tun;
  int64_t MixedPort = 0;  // "mixed-port"
};

// The stored switches. JSON keys: "globalMode", "autorun", "autoConnect".
struct CurrentState {
  bool GlobalMode = false;
  bool Autorun = false;
  bool AutoConnect = false;
};
void to_json(nlohmann::ordered_json& j, const CurrentState& state);

// The fixed TUN settings ("tun" -> enable, stack, routes, hijack); "device"
// is added by PatchTunConfig.
json::JSON DefaultTunSettings();

// The first free "utunN" among `interface_names` (N the smallest number not
// taken, counting from 0; names whose rest is not a 16-bit number are
// ignored).
std::string ChooseInterfaceName(const std::vector<std::string>& interface_names);
// ChooseInterfaceName over the system's interfaces; "" when they cannot be
// listed.
std::string calculateInterfaceName();

// Sets "tun" -> "device" in `settings` to `device` and logs "use interface %s".
json::JSON& PatchTunConfig(json::JSON& settings, const std::string& device);

// Profile YAML <-> JSON object, keeping key order and scalar types (a quoted
// "123" stays a text, a plain 123 a number). Throws YAML::Exception or
// std::runtime_error ("profile is not a mapping") on decode failure.
json::JSON DecodeProfile(std::string_view yaml);
std::string EncodeProfile(const json::JSON& object);

// Rewrites a profile for the core: "mode" is "Rule", "mixed-port", "port"
// and "socks-port" are removed, and with `tun` given its keys replace the
// profile's own. Text that is not a YAML mapping is returned unchanged.
std::string RewriteProfile(std::string_view profile, const json::JSON* tun);

// How the waits pause; replaceable in tests.
struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(std::chrono::nanoseconds)> sleep;  // default: this thread sleeps
  std::function<double()> uniform;                      // in [0, 1); default: a random source
};

// Where the manager finds the bundle's files.
struct BundleFiles {
  std::string core_binary;  // "clash" in Resources
  std::string resources;    // the folder holding "Country.mmdb" and "GeoIP.dat"
};
BundleFiles DefaultBundleFiles();

class Manager {
 public:
  // `port` and `password` are the controller's for every start of this process.
  Manager(std::shared_ptr<database::AppData> db, std::shared_ptr<servicemode::Service> service,
          uint16_t port, std::string password, BundleFiles bundle = DefaultBundleFiles());

  // Lifecycle.
  errors::Result<std::string> configDir() const;  // "<data dir>/config"
  errors::Error prepareConfigDir() const;         // creates it, copies the geo files
  std::string getBinaryFile() const;
  errors::Error Start();
  errors::Error Stop();
  bool Ping();
  errors::Error Version();
  errors::Result<CredInfo> GetClashInfo();
  errors::Error clashWait();
  errors::Error WaitServiceUp(std::chrono::nanoseconds limit);
  errors::Error WaitClashUp(std::chrono::nanoseconds limit);

  // Configuration of the running core.
  std::string updateClashProfile(std::string_view profile);
  errors::Error EnableTun();
  errors::Error DisableTun();
  errors::Error UpdateConfig(const json::JSON& patch);
  errors::Result<RemoteConfig> GetRemoteConfig();
  errors::Error ReplaceConfig(const json::JSON& config);
  errors::Error PatchConfig(const json::JSON& patch);
  // The handler of "POST /api/clash/config".
  api::HandlerError RouteConfig(api::Context& c);
  struct CurrentState CurrentState();
  errors::Error SetGlobalMode(bool on);

  bool TunUp() const { return tun_up_.load(); }
  uint16_t managementPort() const { return management_port_; }
  const std::string& managementPassword() const { return management_password_; }
  // A copy of the shared TUN settings.
  json::JSON TunSettings() const;

  // For tests: the pauses of the waits, and the interface names EnableTun sees.
  void SetWaitClock(WaitClock clock) { wait_clock_ = std::move(clock); }
  void SetInterfaceLister(std::function<std::string()> choose) {
    choose_device_ = std::move(choose);
  }

 private:
  std::string ControllerBase() const;
  http::Request ControllerRequest(const std::string& method, const std::string& url,
                                  const std::string& password) const;

  std::shared_ptr<database::AppData> db_;
  std::shared_ptr<servicemode::Service> service_mode_;
  http::Client client_;  // the core's controller, 30 seconds per request
  std::atomic<bool> tun_up_{false};
  const std::string management_password_;
  const uint16_t management_port_;
  const BundleFiles bundle_;
  WaitClock wait_clock_;
  std::function<std::string()> choose_device_ = calculateInterfaceName;

  // Serialises EnableTun and DisableTun: one switch runs at a time, so two
  // switch-ons never pick and patch interface names over each other.
  std::mutex switch_mu_;
  // Guards tun_settings_ (changed by a switch-on, read by profile rewrites).
  mutable std::mutex tun_mu_;
  json::JSON tun_settings_;
};

// The registry's constructor: AppData and the daemon client from the
// registry, a free controller port and a fresh secret.
errors::Result<std::shared_ptr<Manager>> NewManager(registry::Registry& registry);

// Route builder of the "/api/clash" group.
errors::Error BuildClashRoute(registry::Registry& registry);

// Start-up: stops a core left running, then (unless `legacy_daemon_present`
// answers true, or the daemon is neither installed nor answering) waits for
// the daemon, checks its version, starts the core and waits for it.
void ensureClashRun(registry::Registry& registry,
                    const std::function<bool()>& legacy_daemon_present);
// Quitting: asks the daemon to stop the core.
void ensureClashExit(registry::Registry& registry);

// The limits of the start-up waits.
inline constexpr std::chrono::seconds kStartupDaemonWait{60};
inline constexpr std::chrono::seconds kStartupCoreWait{15};

// Go-style duration text ("1.5s", "750ms", "2m3s"), as the wait lines print it.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace clash
