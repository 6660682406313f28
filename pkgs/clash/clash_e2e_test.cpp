// The client's side of the core end to end, in process: the real daemon
// starts the real core; the control API routes drive them.
#include <gtest/gtest.h>

#include "pkgs/clash/clash.h"
#include "pkgs/clash/e2e_fixture.h"
#include "pkgs/helper/helper.h"
#include "pkgs/run/run.h"

namespace clash::e2e {
namespace {

using api::http::status;
using api::http::verb;
using nlohmann::json;

// Defines its own groups. Its mixed-port line is one that RewriteProfile removes before the core
// sees the profile.
constexpr const char* kProfileA =
    "proxies: []\n"
    "proxy-groups:\n"
    "  - {name: Proxies, type: select, proxies: [DIRECT]}\n"
    "  - {name: China, type: select, proxies: [Proxies, DIRECT]}\n"
    "rules: ['MATCH,China']\n"
    "mixed-port: 17890\n";
// Has no group named China. If "China" disappears from /proxies after B is applied, B replaced A
// rather than being merged into it.
constexpr const char* kProfileB =
    "proxy-groups:\n  - {name: Elsewhere, type: select, proxies: [DIRECT]}\n"
    "rules: ['MATCH,Elsewhere']\n";

class ClientE2eTest : public DaemonInNamespace {
 protected:
  void SetUp() override {
    DaemonInNamespace::SetUp();
    // Stops here when the daemon fixture failed, so nothing below runs without a daemon.
    if (HasFatalFailure()) return;
    backend_ = std::make_shared<api::Backend>();
    registry_.ProvideValue<api::Backend>(backend_);
    auto store = database::Connect((dir_ / "state.db").string());
    ASSERT_TRUE(store.ok());
    db_ = std::make_shared<database::AppData>(*store);
    registry_.ProvideValue<database::AppData>(db_);
    registry_.Provide<servicemode::Service>(servicemode::NewWindowsService);
    // The bundle of this build; otherwise as NewManager makes it.
    registry_.Provide<Manager>(
        [this](registry::Registry& r) -> errors::Result<std::shared_ptr<Manager>> {
          auto daemon = r.Invoke<servicemode::Service>();
          if (!daemon.ok()) return daemon.error();
          // Takes the core and resources from the build-time paths. The port and secret are picked
          // once here, which is why repeated starts in one test keep the same address and secret.
          return std::make_shared<Manager>(db_, *daemon, helper::PickPort(),
                                           helper::GeneratePassword(),
                                           BundleFiles{CORE_PATH, RESOURCES_DIR});
        });
    // Registers the "/api/clash" routes on the backend that Call serves.
    ASSERT_FALSE(BuildClashRoute(registry_));
    manager_ = *registry_.Invoke<Manager>();
  }
  void TearDown() override {
    // Stops the core through the daemon, but only when the fixture got far enough to create the
    // manager, and before the base fixture tears the daemon down.
    if (manager_) ensureClashExit(registry_);
    DaemonInNamespace::TearDown();
  }

  api::Response Call(verb method, const std::string& target, std::string body = "") {
    api::Request req{method, target, 11};
    if (!body.empty()) req.set(api::http::field::content_type, "application/json");
    req.body() = std::move(body);
    req.prepare_payload();
    // The request goes straight to the backend with no socket, so the route runs on this thread.
    return backend_->Serve(req);
  }
  json Info() {
    auto res = Call(verb::get, "/api/clash/info");
    EXPECT_EQ(res.result(), status::ok) << res.body();
    // The "data" member carries the CredInfo keys password, addr, running and tunUp.
    return json::parse(res.body())["data"];
  }
  // A request to the core's controller.
  errors::Result<http::Response> Core(const std::string& path, const std::string& secret) {
    http::Client client({.timeout = std::chrono::seconds(5)});
    http::Request req;
    // The address is read from the info route each time, so the request goes where the page would
    // send it.
    req.url = Info()["addr"].get<std::string>() + path;
    // An empty secret sends no Authorization header, which the first test relies on to expect 401.
    if (!secret.empty()) req.headers["Authorization"] = "Bearer " + secret;
    return client.Do(req);
  }
  json Proxies() {
    auto res = Core("/proxies", manager_->managementPassword());
    // A transport failure or a non-200 reply yields an empty object, so the contains checks that
    // follow fail and print the dump.
    if (!res.ok() || res->status != 200) return json::object();
    return json::parse(res->body)["proxies"];
  }
  void StartUp() {
    // The lambda reports no legacy daemon, so start-up runs the full sequence: daemon wait,
    // version check, core start and core wait.
    ensureClashRun(registry_, [] { return false; });
  }

  registry::Registry registry_;
  std::shared_ptr<api::Backend> backend_;
  std::shared_ptr<database::AppData> db_;
  std::shared_ptr<Manager> manager_;
};

TEST_F(ClientE2eTest, StartUpStartsTheCoreThroughTheDaemon) {
  StartUp();
  json info = Info();
  EXPECT_EQ(info["running"], true);
  EXPECT_EQ(info["addr"], fmt::format("http://127.0.0.1:{}", manager_->managementPort()));
  EXPECT_EQ(info["password"], manager_->managementPassword());
  EXPECT_EQ(info["tunUp"], false);

  auto with_secret = Core("/", manager_->managementPassword());
  ASSERT_TRUE(with_secret.ok()) << with_secret.error().message();
  EXPECT_EQ(with_secret->status, 200);
  auto without = Core("/", "");
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without->status, 401);

  // The daemon's record shows the core was started for this process, with the default profile
  // rewritten to carry "mode: Rule".
  auto record = Daemon()->Data();
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->Process, getpid());
  EXPECT_EQ(record->Profile, "rules:\n  - MATCH,DIRECT\nmode: Rule\n");

  // The second start must reuse the address and secret, since the manager chose them once.
  StartUp();  // a second start in the same run
  json again = Info();
  EXPECT_EQ(again["addr"], info["addr"]);
  EXPECT_EQ(again["password"], info["password"]);
  EXPECT_EQ(again["running"], true);
  EXPECT_TRUE(Core("/", manager_->managementPassword()).ok());

  ensureClashExit(registry_);
  EXPECT_EQ(Info()["running"], false);
}

TEST_F(ClientE2eTest, InstalledProfileReplacesTheCoresConfigurationOrWaitsForTheNextStart) {
  StartUp();
  auto res = Call(verb::post, "/api/clash/config", json({{"config", kProfileA}}).dump());
  EXPECT_EQ(res.result(), status::no_content) << res.body();
  json proxies = Proxies();
  ASSERT_TRUE(proxies.contains("China")) << proxies.dump();
  EXPECT_EQ(proxies["China"]["all"], json({"Proxies", "DIRECT"}));
  // The stored text is the profile as posted, not the rewritten one.
  EXPECT_EQ(db_->Read(database::kLatestConfigKey), kProfileA);

  ensureClashExit(registry_);
  // With the core stopped, the replace fails at its request and the route answers 400, yet profile
  // B is still stored.
  auto refused = Call(verb::post, "/api/clash/config", json({{"config", kProfileB}}).dump());
  EXPECT_EQ(refused.result(), status::bad_request);
  EXPECT_TRUE(json::parse(refused.body())["error"].get<std::string>().starts_with(
      "clash replace config request"))
      << refused.body();
  EXPECT_EQ(db_->Read(database::kLatestConfigKey), kProfileB);

  // The Elsewhere group shows that the next start runs the core with profile B.
  StartUp();
  proxies = Proxies();
  EXPECT_TRUE(proxies.contains("Elsewhere")) << proxies.dump();
  EXPECT_FALSE(proxies.contains("China"));
}

// What `ip` shows in the test's namespace (this thread has joined it).
std::string IpShow(std::vector<std::string> args) {
  return run::ExecOutput({.program = "ip", .args = std::move(args)}).text;
}

TEST_F(ClientE2eTest, ConnectSwitchesTunAndDnsBlockingTogether) {
  StartUp();
  // A POST on the group's root turns TUN on and answers with an empty JSON object.
  auto on = Call(verb::post, "/api/clash/");
  ASSERT_EQ(on.result(), status::ok) << on.body();
  EXPECT_EQ(on.body(), "{}");
  auto remote = manager_->GetRemoteConfig();
  ASSERT_TRUE(remote.ok()) << remote.error().message();
  EXPECT_TRUE(remote->Tun.Enabled);
  EXPECT_EQ(Info()["tunUp"], true);
  // DNS blocking changes the resolver file, so it differs from kResolvConf while TUN is up.
  EXPECT_NE(ResolvConf(), kResolvConf) << "DNS blocking is on";
  // The interface the client named is up and carries the routes it asked for.
  EXPECT_NE(IpShow({"link", "show", "utun0"}).find("UP"), std::string::npos);
  EXPECT_NE(IpShow({"route", "show", "128.0.0.0/1"}).find("utun0"), std::string::npos);

  auto off = Call(verb::delete_, "/api/clash/");
  EXPECT_EQ(off.result(), status::no_content) << off.body();
  EXPECT_EQ(Info()["tunUp"], false);
  EXPECT_EQ(ResolvConf(), kResolvConf);
  remote = manager_->GetRemoteConfig();
  ASSERT_TRUE(remote.ok());
  EXPECT_FALSE(remote->Tun.Enabled);
  EXPECT_EQ(IpShow({"link", "show", "utun0"}).find("utun0:"), std::string::npos);
  EXPECT_EQ(IpShow({"route", "show", "128.0.0.0/1"}), "");
}

}  // namespace
}  // namespace clash::e2e
