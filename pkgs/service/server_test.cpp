// The control server on a Unix socket: its routes as root sees them, and the
// safety checks against processes that run as "nobody" (needs root).
#include "pkgs/service/server.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "pkgs/service/test_util.h"

namespace service {
namespace {

using namespace service::testing;
using json = nlohmann::json;

// The reply of one curl run, as Curl splits it.
struct Reply {
  int status = 0;  // 0 when no HTTP reply came
  std::string body;
  // -1 when curl did not exit normally.
  int exit_code = -1;
};

// Runs curl (or the copy standing for the client program) as `uid` against
// the socket and splits its output into body and status.
Reply Curl(const std::string& program, uid_t uid, gid_t gid, const std::string& socket,
           const std::string& method, const std::string& path, const std::string& body = "") {
  int out[2];
  // A failed pipe yields an empty Reply: status 0, exit_code -1.
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // Only stdout is captured; curl's stderr stays on the test's.
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    // Root keeps its identity; for another user the groups are dropped and the gid set before the
    // uid, since after setuid the child can no longer change its gid. Exit code 99 marks a failed
    // switch.
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(99);
    std::vector<std::string> words = {program,
                                      "-s",
                                      "-o",
                                      "-",
                                      "-w",
                                      "\n%{http_code}",
                                      "--unix-socket",
                                      socket,
                                      "-X",
                                      method,
                                      "http://daemon" + path};
    if (!body.empty()) {
      words.insert(words.end(), {"-H", "Content-Type: application/json", "--data-raw", body});
    }
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only if execv failed.
    _exit(98);
  }
  // The parent must close its write end, or the read below would never see end of file.
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Reply reply;
  reply.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The status follows the last newline: for "{...}\n200" the body is "{...}" and the status 200;
  // for a bare "\n000" the body is empty and the status 0.
  size_t cut = text.rfind('\n');
  if (cut != std::string::npos) {
    reply.body = text.substr(0, cut);
    reply.status = std::atoi(text.c_str() + cut + 1);
  }
  return reply;
}

// Connects as `uid`, sends a request and counts the bytes that come back
// before the daemon closes the connection.
int BytesAnsweredTo(uid_t uid, gid_t gid, const std::string& socket_path) {
  pid_t pid = fork();
  if (pid == 0) {
    // Ignoring SIGPIPE turns a write to a connection the daemon closed into an error instead of
    // killing the child.
    signal(SIGPIPE, SIG_IGN);
    // 255 and 254 flag setup failures, so the byte count is capped at 200 to keep it apart.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(255);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(254);
    const char request[] = "GET /version HTTP/1.1\r\nHost: daemon\r\nConnection: close\r\n\r\n";
    (void)!write(fd, request, sizeof request - 1);
    char buf[256];
    ssize_t total = 0;
    // Reads until the daemon closes; a refused peer yields 0.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) total += n;
    _exit(total > 200 ? 200 : static_cast<int>(total));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Switching users in Curl and BytesAnsweredTo needs root.
    ASSERT_EQ(geteuid(), 0u) << "needs root";
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    nobody_uid_ = nobody->pw_uid;
    nobody_gid_ = nobody->pw_gid;
    // "nobody" must be able to pass through the folder to reach the socket and the client program.
    fs::permissions(dir_.path(), fs::perms(0755));
    // A bundle laid out like the product's, owned by root; curl stands for the client.
    fs::create_directories(bundle_ / "MacOS");
    fs::create_directories(bundle_ / "Resources");
    // This copy of curl is the program the record file below names as the client; /usr/bin/curl is
    // not it.
    fs::copy_file("/usr/bin/curl", client_exe());
    fs::copy_file(VUSK_CORE_STANDIN, bundle_ / "Resources" / "clash");
    WriteFile(dir_.path() / "client", client_exe() + "\n");
    // The data directory of "nobody".
    fs::create_directories(data_dir_ / "config");
    for (const auto& p : {data_dir_.parent_path(), data_dir_, data_dir_ / "config"}) {
      // The data folder and its parents belong to "nobody", the client's owner.
      ASSERT_EQ(chown(p.c_str(), nobody_uid_, nobody_gid_), 0);
    }
    WriteFile(socket_, "stale");  // a stale file at the socket path is replaced

    ServerOptions options;
    options.socket_path = socket_;
    options.policy.client_record = (dir_.path() / "client").string();
    // Only "nobody" has a data folder; any other uid gets an empty path.
    options.policy.data_dir_of = [this](uid_t uid) {
      return uid == nobody_uid_ ? data_dir_.string() : std::string();
    };
    server_ = std::make_unique<Server>(network_.blocker(), options);
    // Run returns only after Stop, which TearDown calls before joining.
    runner_ = std::thread([this] { server_->Run(); });
    ASSERT_TRUE(WaitFor([this] { return fs::is_socket(socket_); }));
  }
  void TearDown() override {
    server_->Stop();
    runner_.join();
    // Every core started during a test must be gone once the server has stopped.
    EXPECT_TRUE(WaitFor([] { return LiveStandins().empty(); }));
  }

  std::string client_exe() const { return (bundle_ / "MacOS" / "orvik").string(); }
  Reply AsRoot(const std::string& method, const std::string& path, const std::string& body = "") {
    return Curl("/usr/bin/curl", 0, 0, socket_, method, path, body);
  }
  Reply AsClient(const std::string& method, const std::string& path, const std::string& body = "") {
    return Curl(client_exe(), nobody_uid_, nobody_gid_, socket_, method, path, body);
  }
  // A request of the client "nobody" that passes the checks.
  ClashData ClientData() {
    // The core copied into the bundle, with files in the client's own data folder.
    return ClashData{(bundle_ / "Resources" / "clash").string(),
                     (data_dir_ / "config").string(),
                     (data_dir_ / "config" / "config.yaml").string(),
                     (data_dir_ / "config" / "core.log").string(),
                     getpid(),
                     "mode: Rule\n",
                     9191,
                     "s"};
  }
  static std::string Body(const ClashData& d) { return nlohmann::ordered_json(d).dump(); }

  // Declared first, so it is created before the paths and FakeNetwork that use it and removed
  // after the server.
  TempDir dir_;
  fs::path bundle_ = dir_.path() / "VUSK";
  fs::path data_dir_ = dir_.path() / "home" / "VUSK";
  std::string socket_ = (dir_.path() / "daemon.sock").string();
  uid_t nobody_uid_ = 0;
  gid_t nobody_gid_ = 0;
  // The blocker over the fake tools, handed to the server in SetUp.
  FakeNetwork network_{dir_.path()};
  std::unique_ptr<Server> server_;
  std::thread runner_;
};

TEST_F(ServerTest, RoutesAnswerWithTheirBodiesAndStatuses) {
  Reply r = AsRoot("GET", "/version");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"data": {"version": 3}})"));

  r = AsRoot("GET", "/clash/");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"error": "clash not executed"})"));

  EXPECT_EQ(AsRoot("DELETE", "/clash/").status, 204);

  // Unreadable JSON and a wrongly typed field both give the same 400 "request error".
  r = AsRoot("POST", "/clash/", "{not json");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"error": "request error"})"));
  r = AsRoot("POST", "/clash/", R"({"pid": "seven"})");
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"error": "request error"})"));

  // Started as root, so the bundle and data-folder checks of the client do not apply.
  ClashData d = StandinData(dir_.path(), 9292, getpid());
  EXPECT_EQ(AsRoot("POST", "/clash/", Body(d)).status, 204);
  r = AsRoot("GET", "/clash/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::ordered_json::parse(r.body)["data"].get<ClashData>(), d);
  EXPECT_EQ(AsRoot("DELETE", "/clash/").status, 204);
  EXPECT_EQ(AsRoot("GET", "/clash/").status, 400);

  // A start that fails after the request was accepted gives 500, with the path in its message.
  d.BinaryPath = (dir_.path() / "missing").string();
  r = AsRoot("POST", "/clash/", Body(d));
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(json::parse(r.body)["error"].get<std::string>(), ::testing::HasSubstr("missing"));

  EXPECT_EQ(AsRoot("GET", "/nothing").status, 404);
}

TEST_F(ServerTest, DnsBlockRoutesSwitchTheBlocker) {
  EXPECT_EQ(AsRoot("PUT", "/dnsblock/").status, 204);
  // Blocking changes the Wi-Fi servers in the fake state; unblocking restores 8.8.8.8.
  EXPECT_EQ(network_.WiFiServers(), "1.0.0.1\n");
  EXPECT_EQ(AsRoot("DELETE", "/dnsblock/").status, 204);
  EXPECT_EQ(network_.WiFiServers(), "8.8.8.8\n");
}

TEST_F(ServerTest, UnknownLocalUserIsClosedWithoutAnAnswer) {
  // curl itself is not the registered client; as "nobody" it gets nothing.
  Reply r = Curl("/usr/bin/curl", nobody_uid_, nobody_gid_, socket_, "GET", "/version");
  // The connection is closed before any reply, so curl sees no status and fails.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
  EXPECT_NE(r.exit_code, 0);
  // No bytes reach "nobody" on a raw socket, while root gets an answer on the same socket.
  EXPECT_EQ(BytesAnsweredTo(nobody_uid_, nobody_gid_, socket_), 0);
  EXPECT_GT(BytesAnsweredTo(0, 0, socket_), 0);  // root is answered on the same socket

  ClashData d = ClientData();
  r = Curl("/usr/bin/curl", nobody_uid_, nobody_gid_, socket_, "POST", "/clash/", Body(d));
  EXPECT_EQ(r.status, 0);
  // A refused start launches no core.
  EXPECT_TRUE(LiveStandins().empty());
}

TEST_F(ServerTest, RegisteredClientStartsItsOwnCoreWithFilesItOwns) {
  // The registered copy run as "nobody" passes the peer check.
  EXPECT_EQ(AsClient("GET", "/version").status, 200);
  ClashData d = ClientData();
  Reply r = AsClient("POST", "/clash/", Body(d));
  ASSERT_EQ(r.status, 204) << r.body;
  struct stat st {};
  ASSERT_EQ(stat(d.ConfigFile.c_str(), &st), 0);
  // The daemon runs as root, yet the files it writes for the client belong to "nobody".
  EXPECT_EQ(st.st_uid, nobody_uid_);
  ASSERT_EQ(stat(d.LogFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody_uid_);
  EXPECT_EQ(LiveStandins().size(), 1u);
}

TEST_F(ServerTest, ClientRequestsOutsideItsBundleOrDataAreRefused) {
  fs::create_directories(dir_.path() / "elsewhere");
  // A link inside the config folder pointing outside it, for the last case.
  fs::create_symlink(dir_.path() / "elsewhere", data_dir_ / "config" / "link");
  struct Case {
    std::string name;
    std::function<void(ClashData&)> change;
  } cases[] = {
      {"core outside the bundle", [](ClashData& d) { d.BinaryPath = "/bin/sh"; }},
      {"standin outside the bundle", [](ClashData& d) { d.BinaryPath = VUSK_CORE_STANDIN; }},
      {"log outside", [&](ClashData& d) { d.LogFile = (dir_.path() / "core.log").string(); }},
      {"config climbing out",
       [&](ClashData& d) { d.ConfigFile = (data_dir_ / ".." / ".." / "x.yaml").string(); }},
      {"working folder outside", [&](ClashData& d) { d.ConfigDir = dir_.path().string(); }},
      {"relative config", [](ClashData& d) { d.ConfigFile = "config.yaml"; }},
      {"config through a link",
       [&](ClashData& d) { d.ConfigFile = (data_dir_ / "config" / "link" / "x.yaml").string(); }},
  };
  // Each case changes one field of an otherwise valid request; each must be refused with an error
  // body and must start no core.
  for (const auto& c : cases) {
    ClashData d = ClientData();
    c.change(d);
    Reply r = AsClient("POST", "/clash/", Body(d));
    EXPECT_GE(r.status, 400) << c.name;
    EXPECT_TRUE(json::parse(r.body).contains("error")) << c.name;
    EXPECT_TRUE(LiveStandins().empty()) << c.name;
  }
  // None of the refused paths was created by a refused request.
  EXPECT_FALSE(fs::exists(dir_.path() / "core.log"));
  EXPECT_FALSE(fs::exists(dir_.path() / "x.yaml"));
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere" / "x.yaml"));
  // After all refusals no core is running.
  EXPECT_EQ(AsClient("GET", "/clash/").status, 400);
}

}  // namespace
}  // namespace service
