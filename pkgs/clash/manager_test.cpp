// The manager and the "/api/clash" routes against a daemon stand-in on a
// temporary socket and a core controller stand-in on loopback.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "pkgs/clash/test_fixture.h"

namespace clash {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ManagerTest : public testing::ManagerFixture {
 protected:
  // Call needs this first, because backend_ only exists once the routes are built.
  void BuildRoutes() {
    backend_ = std::make_shared<api::Backend>();
    registry_.ProvideValue<api::Backend>(backend_);
    registry_.ProvideValue<Manager>(manager_);
    registry_.ProvideValue<servicemode::Service>(service_);
    // ASSERT in a void helper returns from the helper only, so a failed build still lets the
    // calling test run on.
    ASSERT_FALSE(BuildClashRoute(registry_));
  }
  api::Response Call(api::http::verb method, const std::string& target, std::string body = "") {
    // Version 11 is HTTP/1.1; prepare_payload below then sets the length header to match the body.
    api::Request req{method, target, 11};
    if (!body.empty()) req.set(api::http::field::content_type, "application/json");
    req.body() = std::move(body);
    req.prepare_payload();
    return backend_->Serve(req);
  }
  std::vector<service::ClashData> Starts() {
    std::vector<service::ClashData> starts;
    for (const auto& seen : daemon_->Requests()) {
      if (seen.method == "POST" && seen.target == "/clash/") {
        starts.push_back(nlohmann::ordered_json::parse(seen.body).get<service::ClashData>());
      }
    }
    return starts;
  }

  registry::Registry registry_;
  std::shared_ptr<api::Backend> backend_;
};

// Two starts must send identical data: port and secret are set once in the constructor, not drawn
// again on each start.
TEST_F(ManagerTest, StartSendsTheDefaultProfileAndTheSamePortAndSecretEachTime) {
  ASSERT_FALSE(manager_->Start());
  ASSERT_FALSE(manager_->Start());
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  const service::ClashData& d = starts[0];
  EXPECT_EQ(d.BinaryPath, (dir_ / "Resources" / "clash").string());
  EXPECT_EQ(d.ConfigDir, ConfigDir().string());
  EXPECT_EQ(d.ConfigFile, (ConfigDir() / "config.yaml").string());
  EXPECT_EQ(d.LogFile, (ConfigDir() / "core.log").string());
  EXPECT_EQ(d.Process, ::getpid());
  EXPECT_EQ(d.Profile, "rules:\n  - MATCH,DIRECT\nmode: Rule\n");
  EXPECT_EQ(d.ManagementPort, core_->port());
  EXPECT_EQ(d.ManagementPassword, "s3cret");
  EXPECT_EQ(starts[1], starts[0]);
  EXPECT_TRUE(fs::is_regular_file(ConfigDir() / "Country.mmdb"));
  EXPECT_TRUE(fs::is_regular_file(ConfigDir() / "GeoIP.dat"));
}

// The installed profile loses mixed-port, its flow list is written as a block, and mode Rule is
// added.
TEST_F(ManagerTest, StartUsesTheInstalledProfile) {
  ASSERT_FALSE(
      db_->Write(database::kLatestConfigKey, "mixed-port: 7890\nrules: ['MATCH,Proxies']\n"));
  ASSERT_FALSE(manager_->Start());
  EXPECT_EQ(Starts().at(0).Profile, "rules:\n  - MATCH,Proxies\nmode: Rule\n");
}

TEST_F(ManagerTest, InfoWithoutCoreIsEmptyAndWithCoreIsTheDaemonsRecord) {
  BuildRoutes();
  auto res = Call(api::http::verb::get, "/api/clash/info");
  EXPECT_EQ(res.result(), api::http::status::ok);
  EXPECT_EQ(
      res.body(),
      R"({"data":{"password":"","addr":"http://127.0.0.1:0","running":false,"tunUp":false}})");

  service::ClashData other;
  other.ManagementPort = 4321;
  other.ManagementPassword = "daemons";
  {
    std::lock_guard lock(daemon_state_->mu);
    daemon_state_->core = other;
  }
  auto info = manager_->GetClashInfo();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Addr, "http://127.0.0.1:4321");
  EXPECT_EQ(info->Password, "daemons");
  EXPECT_TRUE(info->RunningStatus);
}

TEST_F(ManagerTest, InfoWithoutDaemonAnswersItsError) {
  BuildRoutes();
  daemon_.reset();
  auto res = Call(api::http::verb::get, "/api/clash/info");
  EXPECT_EQ(res.result(), api::http::status::bad_request);
  auto body = nlohmann::json::parse(res.body());
  EXPECT_TRUE(body["error"].get<std::string>().starts_with("check service running: "));
}

// Connecting patches tun with the interface name and the bearer secret, then switches DNS blocking
// on; disconnecting sends only {"tun":{"enable":false}} and switches blocking off.
TEST_F(ManagerTest, ConnectSwitchesTunAndDnsBlockingOnAndDisconnectOff) {
  BuildRoutes();
  RecordCore();
  auto on = Call(api::http::verb::post, "/api/clash/");
  EXPECT_EQ(on.result(), api::http::status::ok);
  EXPECT_EQ(on.body(), "{}");
  EXPECT_TRUE(manager_->TunUp());
  EXPECT_TRUE(DnsBlocked());
  auto patch = nlohmann::ordered_json::parse(core_->Requests().at(0).body);
  EXPECT_EQ(patch["tun"]["device"], "utun7");
  EXPECT_EQ(patch["tun"]["stack"], "gvisor");
  EXPECT_EQ(core_->Requests().at(0).authorization, "Bearer s3cret");
  EXPECT_EQ(
      nlohmann::json::parse(Call(api::http::verb::get, "/api/clash/info").body())["data"]["tunUp"],
      true);

  auto off = Call(api::http::verb::delete_, "/api/clash/");
  EXPECT_EQ(off.result(), api::http::status::no_content);
  EXPECT_FALSE(manager_->TunUp());
  EXPECT_FALSE(DnsBlocked());
  EXPECT_EQ(nlohmann::ordered_json::parse(core_->Requests().back().body),
            nlohmann::ordered_json({{"tun", {{"enable", false}}}}));
}

// When the core never brings tun up the switch fails with an error key, and DNS blocking is never
// requested from the daemon.
TEST_F(ManagerTest, CoreLeavingTunOffFailsAndLeavesDnsBlockingOff) {
  BuildRoutes();
  core_state_->tun_comes_up = false;
  auto res = Call(api::http::verb::post, "/api/clash/");
  EXPECT_EQ(res.result(), api::http::status::bad_request);
  EXPECT_EQ(res.body(), R"({"error":"error.start.tun_not_enabled"})");
  EXPECT_FALSE(manager_->TunUp());
  EXPECT_FALSE(DnsBlocked());
  EXPECT_EQ(daemon_->Count("PUT", "/dnsblock/"), 0u);
}

// A failed disconnect keeps the recorded state: tun and DNS blocking still read as on.
TEST_F(ManagerTest, UnreachableCoreKeepsTheConnectionState) {
  BuildRoutes();
  ASSERT_EQ(Call(api::http::verb::post, "/api/clash/").result(), api::http::status::ok);
  core_.reset();
  EXPECT_EQ(Call(api::http::verb::delete_, "/api/clash/").result(), api::http::status::bad_request);
  EXPECT_TRUE(manager_->TunUp());
  EXPECT_TRUE(DnsBlocked());
}

// Once tun is up, a rewritten profile carries the manager's tun settings in place of its own, and
// the port key is removed.
TEST_F(ManagerTest, ProfileRewrittenWhileTunIsUpCarriesTheTunSettings) {
  ASSERT_FALSE(manager_->EnableTun());
  json::JSON got = DecodeProfile(manager_->updateClashProfile("tun: {enable: false}\nport: 1\n"));
  EXPECT_EQ(got["tun"], manager_->TunSettings()["tun"]);
  EXPECT_EQ(got["tun"]["device"], "utun7");
  EXPECT_FALSE(got.contains("port"));
}

// The lister counts callers inside it at once; a peak of 1 shows the four switch-ons ran one at a
// time, yet each still sent its own DNS blocking request.
TEST_F(ManagerTest, ConcurrentSwitchOnsRunOneAfterTheOther) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  manager_->SetInterfaceLister([&] {
    int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(20ms);
    --inside;
    return std::string("utun7");
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_FALSE(manager_->EnableTun()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(daemon_->Count("PUT", "/dnsblock/"), 4u);
}

// The core receives the rewritten profile (mode Rule, no mixed-port), while the store keeps the
// text exactly as posted.
TEST_F(ManagerTest, InstallingAProfileReplacesTheCoresConfigurationAndStoresIt) {
  BuildRoutes();
  RecordCore();
  const std::string profile =
      "mixed-port: 7890\nproxies: []\nproxy-groups:\n  - {name: China, type: select, proxies: "
      "[DIRECT]}\nrules: ['MATCH,China']\n";
  auto res = Call(api::http::verb::post, "/api/clash/config",
                  nlohmann::json({{"config", profile}}).dump());
  EXPECT_EQ(res.result(), api::http::status::no_content) << res.body();
  YAML::Node payload = YAML::Load(core_state_->payload);
  EXPECT_EQ(payload["mode"].as<std::string>(), "Rule");
  EXPECT_FALSE(payload["mixed-port"]);
  EXPECT_EQ(payload["proxy-groups"][0]["name"].as<std::string>(), "China");
  EXPECT_EQ(db_->Read(database::kLatestConfigKey), profile) << "stored as posted";
}

// The profile is stored before the core is reached, so a failed replace still changes what the
// next Start sends.
TEST_F(ManagerTest, InstallingAProfileWithoutCoreFailsButTheNextStartUsesIt) {
  BuildRoutes();
  const std::string profile = "rules: ['MATCH,REJECT']\n";
  auto res = Call(api::http::verb::post, "/api/clash/config",
                  nlohmann::json({{"config", profile}}).dump());
  EXPECT_EQ(res.result(), api::http::status::bad_request);
  auto error = nlohmann::json::parse(res.body())["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("clash replace config request")) << error;
  EXPECT_EQ(db_->Read(database::kLatestConfigKey), profile);
  ASSERT_FALSE(manager_->Start());
  EXPECT_EQ(Starts().back().Profile, "rules:\n  - MATCH,REJECT\nmode: Rule\n");
}

// A refusal from the core is passed on with "patch config: " in front; the key is deleted first so
// the last check proves a non-mapping profile is not stored.
TEST_F(ManagerTest, ProfileInstallationErrors) {
  BuildRoutes();
  RecordCore();
  core_state_->replace_error = "proxy group China: unknown member";
  auto refused = Call(api::http::verb::post, "/api/clash/config",
                      nlohmann::json({{"config", "rules: []\n"}}).dump());
  EXPECT_EQ(refused.result(), api::http::status::bad_request);
  EXPECT_EQ(refused.body(), R"({"error":"patch config: proxy group China: unknown member"})");

  ASSERT_FALSE(db_->DeleteKey(database::kLatestConfigKey));
  auto not_json = Call(api::http::verb::post, "/api/clash/config", "{not json");
  EXPECT_EQ(not_json.result(), api::http::status::bad_request);
  EXPECT_FALSE(nlohmann::json::parse(not_json.body())["error"].get<std::string>().empty());

  auto not_yaml = Call(api::http::verb::post, "/api/clash/config",
                       nlohmann::json({{"config", "just some text"}}).dump());
  EXPECT_GE(static_cast<int>(not_yaml.result()), 400);
  EXPECT_FALSE(db_->HasKey(database::kLatestConfigKey)) << "nothing stored";
}

// A fresh state has every flag false; a non-boolean mode is refused.
TEST_F(ManagerTest, StateAndGlobalMode) {
  BuildRoutes();
  auto fresh = Call(api::http::verb::get, "/api/clash/state");
  EXPECT_EQ(fresh.body(), R"({"data":{"globalMode":false,"autorun":false,"autoConnect":false}})");
  auto set = Call(api::http::verb::patch, "/api/clash/global", R"({"mode": true})");
  EXPECT_EQ(set.result(), api::http::status::no_content);
  auto after = Call(api::http::verb::get, "/api/clash/state");
  EXPECT_EQ(after.body(), R"({"data":{"globalMode":true,"autorun":false,"autoConnect":false}})");
  auto bad = Call(api::http::verb::patch, "/api/clash/global", R"({"mode": "yes"})");
  EXPECT_GE(static_cast<int>(bad.result()), 400);
}

// Without a recorded core PatchConfig sends nothing and still returns no error; with one it sends
// one PATCH to /configs.
TEST_F(ManagerTest, PatchConfigWithoutCoreDoesNothing) {
  EXPECT_FALSE(manager_->PatchConfig({{"allow-lan", true}}));
  EXPECT_TRUE(core_->Requests().empty());
  RecordCore();
  EXPECT_FALSE(manager_->PatchConfig({{"allow-lan", true}}));
  EXPECT_EQ(core_->Count("PATCH", "/configs"), 1u);
}

TEST_F(ManagerTest, RemoteConfigReadsTunAndMixedPort) {
  auto remote = manager_->GetRemoteConfig();
  ASSERT_TRUE(remote.ok());
  EXPECT_FALSE(remote->Tun.Enabled);
  core_.reset();
  EXPECT_FALSE(manager_->GetRemoteConfig().ok());
}

// The fake orvikd writes its first argument to "installed" beside itself; success must lead to one
// start and one controller probe, and a failing install to no further start.
TEST_F(ManagerTest, InstallRouteInstallsTheDaemonThenStartsAndWaitsForTheCore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: otherwise pkexec prompts";
  BuildRoutes();
  fs::path program = dir_ / "orvikd";
  std::ofstream(program) << "#!/bin/sh\necho \"$1\" > \"${0%/*}/installed\"\n";
  fs::permissions(program, fs::perms::owner_all);
  auto res = Call(api::http::verb::post, "/api/clash/install");
  EXPECT_EQ(res.result(), api::http::status::no_content) << res.body();
  EXPECT_TRUE(fs::exists(dir_ / "installed"));
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(core_->Count("GET", "/"), 1u);

  std::ofstream(program) << "#!/bin/sh\nexit 1\n";
  EXPECT_GE(static_cast<int>(Call(api::http::verb::post, "/api/clash/install").result()), 400);
  EXPECT_EQ(Starts().size(), 1u) << "a failed installation starts nothing";
}

// Start-up: stop first, then version, start and wait, as the daemon allows.
class StartupTest : public ManagerTest {
 protected:
  // ensureClashRun and ensureClashExit take the manager from the registry, so it is provided here
  // without building routes.
  void SetUp() override {
    ManagerTest::SetUp();
    registry_.ProvideValue<Manager>(manager_);
  }
};

TEST_F(StartupTest, StartsTheCoreThroughTheDaemon) {
  ensureClashRun(registry_, [] { return false; });
  auto seen = daemon_->Requests();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "DELETE /clash/");
  EXPECT_EQ(daemon_->Count("GET", "/version"), 1u);
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(core_->Count("GET", "/"), 1u) << "waited for the controller";
  ensureClashExit(registry_);
  EXPECT_EQ(daemon_->Requests().back().method + " " + daemon_->Requests().back().target,
            "DELETE /clash/");
  std::lock_guard lock(daemon_state_->mu);
  EXPECT_FALSE(daemon_state_->core);
}

TEST_F(StartupTest, OlderDaemonOrOtherVersionStartsNothing) {
  ensureClashRun(registry_, [] { return true; });
  EXPECT_EQ(daemon_->Requests().size(), 1u) << "only the stop";
  {
    std::lock_guard lock(daemon_state_->mu);
    daemon_state_->version = 2;
  }
  ensureClashRun(registry_, [] { return false; });
  EXPECT_TRUE(Starts().empty());
}

// The counted sleep shows that no pause happens when the daemon is unreachable.
TEST_F(StartupTest, NoDaemonMeansNoWait) {
  daemon_.reset();
  int pauses = 0;
  manager_->SetWaitClock({.sleep = [&](std::chrono::nanoseconds) { ++pauses; }});
  ensureClashRun(registry_, [] { return false; });
  EXPECT_EQ(pauses, 0) << "neither installed nor answering: no wait";
}

}  // namespace
}  // namespace clash
