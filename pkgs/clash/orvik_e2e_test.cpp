// The client program with the real daemon and core: start-up starts the core
// through the daemon, the control API reaches it in serve mode, quitting stops
// it, and a killed client makes the daemon kill it.
#include <gtest/gtest.h>
#include <net/if.h>

#include <regex>

#include "pkgs/clash/e2e_fixture.h"
#include "pkgs/http/http.h"

namespace clash::e2e {
namespace {

using nlohmann::json;

constexpr const char* kProfile =
    "proxy-groups:\n  - {name: China, type: select, proxies: [DIRECT]}\nrules: ['MATCH,China']\n";

class OrvikE2eTest : public DaemonInNamespace {
 protected:
  void TearDown() override {
    if (orvik_ > 0) {
      kill(-orvik_, SIGKILL);
      waitpid(orvik_, nullptr, 0);
    }
    (void)Daemon()->Stop();
    DaemonInNamespace::TearDown();
  }

  // Starts `orvik -serve 127.0.0.1:0` in the namespace and reads its serving line.
  void StartClient() {
    fs::path out = dir_ / "orvik.out";
    fs::remove(out);
    orvik_ =
        Spawn(InNamespace({"env", "XDG_DATA_HOME=" + (dir_ / "share").string(),
                           "VUSK_SERVICE_SOCKET=" + socket_, ORVIK_PATH, "-serve", "127.0.0.1:0"}),
              out);
    std::smatch m;
    static const std::regex kLine(R"(serving (http://127\.0\.0\.1:\d+)/\?token=(\w+))");
    std::string text;
    ASSERT_TRUE(WaitFor([&] {
      text = ReadText(out);
      return std::regex_search(text, m, kLine);
    })) << text;
    origin_ = m[1];
    token_ = m[2];
  }

  json Api(const std::string& method, const std::string& path, const std::string& body = "") {
    http::Client client({.timeout = std::chrono::seconds(60)});
    http::Request req;
    req.method = method;
    req.url = origin_ + path;
    req.headers["Authorization"] = "Bearer " + token_;
    if (!body.empty()) req.headers["Content-Type"] = "application/json";
    req.body = body;
    auto res = client.Do(req);
    if (!res.ok()) return {{"transport", res.error().message()}};
    json answer = json::parse(res->body, nullptr, false);
    return {{"status", res->status}, {"body", answer}};
  }

  bool CoreAnswers(const json& info) {
    http::Client client({.timeout = std::chrono::seconds(2)});
    http::Request req;
    req.url = info["addr"].get<std::string>() + "/";
    req.headers["Authorization"] = "Bearer " + info["password"].get<std::string>();
    auto res = client.Do(req);
    return res.ok() && res->status == 200;
  }

  bool CoreHasGroup(const json& info, const std::string& group) {
    http::Client client({.timeout = std::chrono::seconds(2)});
    http::Request req;
    req.url = info["addr"].get<std::string>() + "/proxies";
    req.headers["Authorization"] = "Bearer " + info["password"].get<std::string>();
    auto res = client.Do(req);
    if (!res.ok()) return false;
    json body = json::parse(res->body, nullptr, false);
    return body.is_object() && body["proxies"].contains(group);
  }

  // In the test's namespace, which this thread has joined.
  static bool InterfaceExists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }
  bool DaemonHasCore() {
    auto running = Daemon()->Running();
    return running.ok() && *running;
  }

  pid_t orvik_ = -1;
  std::string origin_;
  std::string token_;
};

TEST_F(OrvikE2eTest, CoreLivesAndDiesWithTheClient) {
  StartClient();
  json info = Api("GET", "/api/clash/info");
  ASSERT_EQ(info["status"], 200) << info.dump();
  json cred = info["body"]["data"];
  EXPECT_EQ(cred["running"], true);
  auto record = Daemon()->Data();
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(cred["addr"], fmt::format("http://127.0.0.1:{}", record->ManagementPort));
  EXPECT_EQ(cred["password"], record->ManagementPassword);
  EXPECT_EQ(cred["password"].get<std::string>().size(), 32u);
  EXPECT_NE(record->Process, orvik_) << "the watched worker, not the monitor, is the client";
  EXPECT_TRUE(CoreAnswers(cred));

  json posted = Api("POST", "/api/clash/config", json({{"config", kProfile}}).dump());
  EXPECT_EQ(posted["status"], 204) << posted.dump();
  EXPECT_TRUE(CoreHasGroup(cred, "China"));

  // Quitting stops the core through the daemon.
  kill(orvik_, SIGTERM);
  int status = 0;
  waitpid(orvik_, &status, 0);
  orvik_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(DaemonHasCore());
  EXPECT_TRUE(WaitFor([&] { return !CoreAnswers(cred); }));

  // The next run starts the core with the stored profile, on a new port and secret.
  StartClient();
  json again = Api("GET", "/api/clash/info")["body"]["data"];
  EXPECT_EQ(again["running"], true);
  EXPECT_NE(again["password"], cred["password"]);
  EXPECT_TRUE(CoreHasGroup(again, "China"));

  // Connected, then killed: the daemon kills the core and switches DNS
  // blocking off; the core's interface goes with it.
  json connected = Api("POST", "/api/clash/");
  ASSERT_EQ(connected["status"], 200) << connected.dump();
  EXPECT_NE(ResolvConf(), kResolvConf) << "DNS blocking is on while connected";
  EXPECT_TRUE(InterfaceExists("utun0"));
  record = Daemon()->Data();
  ASSERT_TRUE(record.ok());
  kill(static_cast<pid_t>(record->Process), SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return !DaemonHasCore(); }));
  EXPECT_TRUE(WaitFor([&] { return !CoreAnswers(again); }));
  EXPECT_TRUE(WaitFor([&] { return ResolvConf() == kResolvConf; })) << ResolvConf();
  EXPECT_TRUE(WaitFor([&] { return !InterfaceExists("utun0"); }));
}

}  // namespace
}  // namespace clash::e2e
