// Shared by the manager's tests: a daemon stand-in on a temporary socket that
// records started cores and DNS blocking like the daemon does, a core
// controller stand-in on loopback, and a Manager wired to both with an
// in-memory state store and a data directory of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "pkgs/clash/clash.h"
#include "pkgs/service-mode/testing/standin.h"

namespace clash::testing {

namespace fs = std::filesystem;
using api::http::status;
using api::http::verb;
using nlohmann::ordered_json;
using servicemode::testing::StandinServer;

// What the daemon stand-in holds.
struct DaemonState {
  // Each handler in ServeLikeTheDaemon and the DnsBlocked helper lock this before touching the
  // fields below.
  std::mutex mu;  // guards everything below
  std::optional<service::ClashData> core;
  bool dns_blocked = false;
  // Sent back as the daemon's version by GET /version.
  uint64_t version = 3;
};

// Both the Unix-socket server and the handlers share state through the pointer. GET /clash/
// answers 400 with "clash not executed" until a POST has recorded a core.
inline void ServeLikeTheDaemon(StandinServer& server, std::shared_ptr<DaemonState> state) {
  api::Router& r = server.router();
  r.GET("/version", [state](api::Context& c) {
    std::lock_guard lock(state->mu);
    return c.JSON(status::ok, {{"data", {{"version", state->version}}}});
  });
  r.GET("/clash/", [state](api::Context& c) {
    std::lock_guard lock(state->mu);
    if (!state->core) return c.JSON(status::bad_request, {{"error", "clash not executed"}});
    return c.JSON(status::ok, {{"data", *state->core}});
  });
  r.POST("/clash/", [state](api::Context& c) {
    std::lock_guard lock(state->mu);
    // A POST replaces any core recorded earlier; DELETE clears it again.
    state->core = ordered_json::parse(c.request().body()).get<service::ClashData>();
    return c.NoContent(status::no_content);
  });
  r.Add(verb::delete_, "/clash/", [state](api::Context& c) {
    std::lock_guard lock(state->mu);
    state->core.reset();
    return c.NoContent(status::no_content);
  });
  r.Add(verb::put, "/dnsblock/", [state](api::Context& c) {
    std::lock_guard lock(state->mu);
    state->dns_blocked = true;
    return c.NoContent(status::no_content);
  });
  r.Add(verb::delete_, "/dnsblock/", [state](api::Context& c) {
    std::lock_guard lock(state->mu);
    state->dns_blocked = false;
    return c.NoContent(status::no_content);
  });
}

// What the controller stand-in holds.
struct CoreState {
  std::mutex mu;  // guards everything below
  bool tun_enabled = false;
  // Set this to false to model a TUN that never comes up: an enable PATCH then leaves tun_enabled
  // false.
  bool tun_comes_up = true;   // a PATCH with "tun" -> "enable" true takes effect
  std::string replace_error;  // non-empty: PUT /configs answers 400 with this message
  std::string payload;        // the last whole configuration
};

inline void ServeLikeTheCore(StandinServer& server, std::shared_ptr<CoreState> state) {
  api::Router& r = server.router();
  // The root answers 401 to every request; the manager's core wait counts any reply as up.
  r.GET("/", [](api::Context& c) { return c.JSON(status::unauthorized, {{"message", "x"}}); });
  r.GET("/configs", [state](api::Context& c) {
    std::lock_guard lock(state->mu);
    // Reports a mixed port of 0 and the current TUN state, which the PATCH handler below sets.
    return c.JSON(status::ok, {{"mixed-port", 0}, {"tun", {{"enable", state->tun_enabled}}}});
  });
  r.Add(verb::patch, "/configs", [state](api::Context& c) {
    std::lock_guard lock(state->mu);
    ordered_json patch = ordered_json::parse(c.request().body());
    if (patch.contains("tun")) {
      // A "tun" object without "enable" counts as false, so it turns TUN off.
      bool on = patch["tun"].value("enable", false);
      state->tun_enabled = on && state->tun_comes_up;
    }
    return c.NoContent(status::no_content);
  });
  r.Add(verb::put, "/configs", [state](api::Context& c) {
    std::lock_guard lock(state->mu);
    if (!state->replace_error.empty()) {
      return c.JSON(status::bad_request, {{"message", state->replace_error}});
    }
    // Stores the "payload" field of the PUT body, or an empty text when the field is absent.
    state->payload = ordered_json::parse(c.request().body()).value("payload", "");
    return c.NoContent(status::no_content);
  });
}

class ManagerFixture : public ::testing::Test {
 protected:
  // The test directory is the socket's parent. XDG_DATA_HOME points into it, which makes ConfigDir
  // land there, and both resource files are written so that the Resources directory holds them.
  void SetUp() override {
    socket_ = servicemode::testing::TempSocketPath();
    dir_ = fs::path(socket_).parent_path();
    setenv("XDG_DATA_HOME", (dir_ / "share").c_str(), 1);
    fs::create_directories(dir_ / "Resources");
    std::ofstream(dir_ / "Resources" / "Country.mmdb") << "mmdb";
    std::ofstream(dir_ / "Resources" / "GeoIP.dat") << "dat";
    daemon_ = StandinServer::OnUnixSocket(socket_);
    ServeLikeTheDaemon(*daemon_, daemon_state_);
    core_ = StandinServer::OnLoopback();
    ServeLikeTheCore(*core_, core_state_);
    service_ = std::make_shared<servicemode::OrvikService>(servicemode::buildHttpClient(socket_),
                                                           (dir_ / "orvikd").string());
    auto store = database::Connect(":memory:");
    ASSERT_TRUE(store.ok()) << store.error().message();
    db_ = std::make_shared<database::AppData>(*store);
    manager_ = std::make_shared<Manager>(
        db_, service_, core_->port(), "s3cret",
        BundleFiles{(dir_ / "Resources" / "clash").string(), (dir_ / "Resources").string()});
    // A fixed lister means the chosen interface name never depends on the host's real interfaces.
    manager_->SetInterfaceLister([] { return std::string("utun7"); });
  }
  // Both servers are destroyed before the socket directory is removed.
  void TearDown() override {
    daemon_.reset();
    core_.reset();
    servicemode::testing::RemoveSocketDir(socket_);
  }

  // Follows the XDG_DATA_HOME value set in SetUp.
  fs::path ConfigDir() const { return dir_ / "share" / "VUSK" / "config"; }

  // A core recorded by the daemon, as after a start.
  void RecordCore() { ASSERT_FALSE(manager_->Start()); }
  // Reads under the daemon state's lock because the handlers may be writing concurrently.
  bool DnsBlocked() {
    std::lock_guard lock(daemon_state_->mu);
    return daemon_state_->dns_blocked;
  }

  std::string socket_;
  fs::path dir_;
  // Created when the fixture is built, before SetUp, so that the handlers registered there can
  // capture shared ownership of the state.
  std::shared_ptr<DaemonState> daemon_state_ = std::make_shared<DaemonState>();
  std::shared_ptr<CoreState> core_state_ = std::make_shared<CoreState>();
  std::unique_ptr<StandinServer> daemon_;
  std::unique_ptr<StandinServer> core_;
  std::shared_ptr<servicemode::OrvikService> service_;
  std::shared_ptr<database::AppData> db_;
  std::shared_ptr<Manager> manager_;
};

}  // namespace clash::testing
