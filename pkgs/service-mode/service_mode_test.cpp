// The daemon client against a daemon stand-in on a temporary socket.
#include "pkgs/service-mode/service_mode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "pkgs/api/api.h"
#include "pkgs/service-mode/testing/standin.h"

namespace servicemode {
namespace {

namespace fs = std::filesystem;
using api::http::status;
using nlohmann::ordered_json;
using testing::StandinServer;

// Returns a handler that answers every request with this fixed status and JSON body, both captured
// by value.
api::Handler Reply(status code, ordered_json body) {
  return [code, body](api::Context& c) { return c.JSON(code, body); };
}

// Each test gets a fresh socket folder and a client on it; no server listens until Daemon() is
// called, so the socket is missing otherwise.
class ServiceModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = testing::TempSocketPath();
    // The program path lies in the socket's temporary folder, where InstallTest writes its script.
    program_ = fs::path(socket_).parent_path() / "orvikd";
    service_ = std::make_shared<OrvikService>(buildHttpClient(socket_), program_.string());
  }
  void TearDown() override {
    daemon_.reset();
    testing::RemoveSocketDir(socket_);
  }
  // Starts the stand-in daemon; without it the socket is missing.
  StandinServer& Daemon() {
    // Created on first use and reused after that, so handlers added by successive calls all land
    // on one server.
    if (!daemon_) daemon_ = StandinServer::OnUnixSocket(socket_);
    return *daemon_;
  }

  std::string socket_;
  fs::path program_;
  std::shared_ptr<OrvikService> service_;
  std::unique_ptr<StandinServer> daemon_;
};

// No server is started, so every call fails in Send; each error must begin with its operation's
// prefix, keep the cause after it and carry a stack.
TEST_F(ServiceModeTest, UnreachableDaemonGivesEachOperationsPrefix) {
  struct Case {
    const char* prefix;
    std::function<errors::Error(Service&)> call;
  };
  const std::vector<Case> cases = {
      {"get clash version: ", [](Service& s) { return s.Version().error(); }},
      {"check service running: ", [](Service& s) { return s.Running().error(); }},
      {"get clash info: ", [](Service& s) { return s.Data().error(); }},
      {"start clash: ", [](Service& s) { return s.Start({}); }},
      {"stop clash: ", [](Service& s) { return s.Stop(); }},
      {"enable dns block: ", [](Service& s) { return s.EnableDnsBlock(); }},
      {"disable dns block: ", [](Service& s) { return s.DisableDnsBlock(); }},
  };
  for (const Case& c : cases) {
    errors::Error err = c.call(*service_);
    ASSERT_TRUE(err) << c.prefix;
    EXPECT_TRUE(err.message().starts_with(c.prefix)) << err.message();
    // A message longer than the prefix alone shows that the transport's cause follows it.
    EXPECT_GT(err.message().size(), std::string(c.prefix).size()) << "the cause is kept";
    EXPECT_TRUE(err.HasStack()) << c.prefix;
  }
}

// Version succeeds only for a 2xx reply whose data.version is the unsigned number 3; version 2,
// the string "3", a 500 status and a missing data field all give "version mismatch".
TEST_F(ServiceModeTest, VersionAcceptsOnlyProtocolThree) {
  struct Case {
    status code;
    ordered_json body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {status::ok, {{"data", {{"version", 3}}}}, true},
      {status::ok, {{"data", {{"version", 2}}}}, false},
      {status::ok, {{"data", {{"version", "3"}}}}, false},
      {status::internal_server_error, {{"data", {{"version", 3}}}}, false},
      {status::ok, ordered_json::object(), false},
  };
  for (const Case& c : cases) {
    // A new server for each case unlinks and rebinds the socket; the previous one was destroyed at
    // the end of the last iteration.
    auto daemon = StandinServer::OnUnixSocket(socket_);
    daemon->router().GET("/version", Reply(c.code, c.body));
    auto version = service_->Version();
    if (c.ok) {
      ASSERT_TRUE(version.ok()) << version.error().message();
      EXPECT_EQ(*version, 3u);
    } else {
      ASSERT_FALSE(version.ok()) << c.body.dump();
      EXPECT_EQ(version.error().message(), "version mismatch");
    }
  }
}

// A 400 reply reads as not running, and Data, seeing a non-2xx status, returns the default record
// without decoding the body.
TEST_F(ServiceModeTest, NoCoreRecordedMeansNotRunningAndEmptyData) {
  Daemon().router().GET("/clash/", Reply(status::bad_request, {{"error", "clash not executed"}}));
  auto running = service_->Running();
  ASSERT_TRUE(running.ok()) << running.error().message();
  EXPECT_FALSE(*running);
  auto data = service_->Data();
  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_EQ(*data, service::ClashData{});
}

TEST_F(ServiceModeTest, RecordedCoreIsRunningAndDataIsTheDaemonsRecord) {
  // The record travels through ClashData's JSON conversion and must decode back equal.
  service::ClashData recorded{"/b/clash",     "/d", "/d/config.yaml", "/d/core.log", 42,
                              "mode: Rule\n", 9090, "secret"};
  Daemon().router().GET("/clash/", Reply(status::ok, {{"data", recorded}}));
  auto running = service_->Running();
  ASSERT_TRUE(running.ok());
  EXPECT_TRUE(*running);
  auto data = service_->Data();
  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_EQ(*data, recorded);
}

// Running treats only 400 as stopped, so a 500 counts as running, while Data still gives the empty
// record for it.
TEST_F(ServiceModeTest, AnyStatusButFourHundredCountsAsRunning) {
  Daemon().router().GET("/clash/", Reply(status::internal_server_error, {{"error", "x"}}));
  auto running = service_->Running();
  ASSERT_TRUE(running.ok());
  EXPECT_TRUE(*running);
  auto data = service_->Data();
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, service::ClashData{}) << "a failed reply gives the empty record";
}

// Start and Stop fail only when no reply arrives, so the 500 answer to the POST still counts as
// success.
TEST_F(ServiceModeTest, StartPostsTheRecordAndIgnoresTheStatus) {
  Daemon().router().POST("/clash/", Reply(status::internal_server_error, {{"error", "boom"}}));
  Daemon().router().Add(api::http::verb::delete_, "/clash/",
                        [](api::Context& c) { return c.NoContent(status::no_content); });
  service::ClashData d{"/b/clash", "/d", "/d/c.yaml", "/d/core.log", 7, "rules: []\n", 1234, "pw"};
  EXPECT_FALSE(service_->Start(d));
  EXPECT_FALSE(service_->Stop());
  // Requests lists what the server received in arrival order; the POST body must be exactly the
  // record's JSON.
  auto seen = Daemon().Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/clash/");
  EXPECT_EQ(ordered_json::parse(seen[0].body), ordered_json(d));
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].target, "/clash/");
}

// The PUT gets a 500, so its envelope's error text becomes the whole message with no prefix; the
// DELETE gets 204, below 400, and succeeds.
TEST_F(ServiceModeTest, DnsBlockFailureCarriesTheDaemonsErrorText) {
  Daemon().router().Add(api::http::verb::put, "/dnsblock/",
                        Reply(status::internal_server_error, {{"error", "x"}}));
  Daemon().router().Add(api::http::verb::delete_, "/dnsblock/",
                        [](api::Context& c) { return c.NoContent(status::no_content); });
  errors::Error err = service_->EnableDnsBlock();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "x");
  EXPECT_FALSE(service_->DisableDnsBlock());
}

// Serves the route through the Backend taken from the registry, with this test's daemon client
// behind it.
TEST_F(ServiceModeTest, VersionRouteAnswersTheEnvelope) {
  api::Backend backend;
  registry::Registry registry;
  auto shared_backend = std::make_shared<api::Backend>();
  registry.ProvideValue<api::Backend>(shared_backend);
  registry.ProvideValue<Service>(service_);
  ASSERT_FALSE(BuildServiceModeRoute(registry));

  auto get_version = [&] {
    api::Request req{api::http::verb::get, "/api/service-mode/version", 11};
    return shared_backend->Serve(req);
  };
  {
    // Scoped so that each server is destroyed before the next one binds the same socket path.
    auto daemon = StandinServer::OnUnixSocket(socket_);
    daemon->router().GET("/version", Reply(status::ok, {{"data", {{"version", 2}}}}));
    auto res = get_version();
    // A version mismatch becomes a 400 whose body holds only the error field.
    EXPECT_EQ(res.result(), status::bad_request);
    EXPECT_EQ(ordered_json::parse(res.body()), ordered_json({{"error", "version mismatch"}}));
  }
  {
    auto daemon = StandinServer::OnUnixSocket(socket_);
    daemon->router().GET("/version", Reply(status::ok, {{"data", {{"version", 3}}}}));
    auto res = get_version();
    EXPECT_EQ(res.result(), status::ok);
    // A matching version comes back under data.
    EXPECT_EQ(ordered_json::parse(res.body()), ordered_json({{"data", 3}}));
  }
}

// Install runs the bundle's daemon program with its install command; as
// root no prompt is shown, so the program runs directly.
class InstallTest : public ServiceModeTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: otherwise pkexec prompts";
    ServiceModeTest::SetUp();
    home_ = fs::path(socket_).parent_path() / "share";
    // The data path then resolves under home_, as the expected -datadir value home_/VUSK shows.
    setenv("XDG_DATA_HOME", home_.c_str(), 1);
  }
  void WriteProgram(int exit_status) {
    // The script writes each of its arguments on its own line to an args file beside itself, then
    // exits with exit_status.
    std::ofstream(program_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"${0%/*}/args\"\nexit "
                            << exit_status << "\n";
    fs::permissions(program_, fs::perms::owner_all);
  }
  std::string Args() {
    std::ifstream in(program_.parent_path() / "args");
    // Holds only the latest run's arguments, because the script truncates the file each time.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path home_;
};

TEST_F(InstallTest, InstallPassesTheDataDirectoryAndUninstallOnlyRemove) {
  WriteProgram(0);
  ASSERT_FALSE(service_->Install());
  EXPECT_EQ(Args(), "install\n-datadir\n" + (home_ / "VUSK").string() + "\n");
  ASSERT_FALSE(service_->Uninstall());
  EXPECT_EQ(Args(), "remove\n");
}

// An install that exits with a failure must answer 400 with a non-empty error; once the program
// succeeds, the same request gets 204.
TEST_F(InstallTest, FailedInstallAnswersFourHundredOnTheRoute) {
  WriteProgram(3);
  auto backend = std::make_shared<api::Backend>();
  registry::Registry registry;
  registry.ProvideValue<api::Backend>(backend);
  registry.ProvideValue<Service>(service_);
  ASSERT_FALSE(BuildServiceModeRoute(registry));
  api::Request req{api::http::verb::post, "/api/service-mode/", 11};
  auto res = backend->Serve(req);
  EXPECT_EQ(res.result(), status::bad_request);
  auto body = ordered_json::parse(res.body());
  EXPECT_FALSE(body.value("error", "").empty()) << res.body();

  WriteProgram(0);
  EXPECT_EQ(backend->Serve(req).result(), status::no_content);
}

}  // namespace
}  // namespace servicemode
