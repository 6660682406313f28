// orvikd in run mode, end to end, inside a network namespace of its own
// (with its own resolv.conf): it serves its socket, starts the core given in
// the request (a stand-in), and when the client process ends kills the core
// and puts the DNS servers back. Needs root; removes everything at the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cmd/orvikd/test_support.h"
#include "pkgs/run/run.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using orvikd::test::Read;
using orvikd::test::WaitFor;

// Runs the program and returns its result: error plus output text.
run::ExecResult Exec(std::string program, std::vector<std::string> args) {
  run::Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return run::ExecOutput(c);
}

// Forks and replaces the child with words[0], searched on PATH. If exec fails the child exits with
// 127. The parent gets the pid, or -1 if fork fails. words is taken by value, so the pointers in
// argv stay valid until exec.
pid_t Spawn(std::vector<std::string> words) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Children of `parent` running the stand-in core, not yet ended.
int LiveCores(pid_t parent) {
  int live = 0;
  // Entries in /proc that are not processes read as "" and are skipped. After the last ')' the
  // fields are the state and then the parent pid. Example: "77 (core_standin) S 42 ..." counts
  // when parent is 42.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string stat = Read(entry.path() / "stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || stat.find("(core_standin)") == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 2));
    char state = 0;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent && state != 'Z') ++live;
  }
  return live;
}

class OrvikdE2eTest : public ::testing::Test {
 protected:
  // Builds a named network namespace with its own resolv.conf under /etc/netns/<name>, which `ip
  // netns exec` mounts over /etc/resolv.conf. It then starts orvikd with no arguments inside that
  // namespace and waits for its socket.
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "needs root";
    char pattern[] = "/tmp/vusk-orvikd-e2e-XXXXXX";
    dir_ = mkdtemp(pattern);
    // The pid in the name keeps concurrent runs from sharing a namespace.
    name_ = "vusk-orvikd-" + std::to_string(getpid());
    netns_dir_ = fs::path("/etc/netns") / name_;
    fs::create_directories(netns_dir_);
    std::ofstream(netns_dir_ / "resolv.conf", std::ios::binary) << kOriginal;
    ASSERT_FALSE(Exec("ip", {"netns", "add", name_}).error);
    for (std::vector<std::string> args :
         {std::vector<std::string>{"link", "add", "v0", "type", "veth", "peer", "name", "v0p"},
          {"link", "set", "v0p", "up"},
          {"link", "set", "v0", "up"},
          {"addr", "add", "198.51.100.2/24", "dev", "v0"},
          {"route", "add", "default", "via", "198.51.100.1"}}) {
      // The "-n name" prefix runs each ip command inside the namespace.
      args.insert(args.begin(), {"-n", name_});
      auto r = Exec("ip", args);
      ASSERT_FALSE(r.error) << r.text;
    }
    socket_ = (dir_ / "daemon.sock").string();
    // env passes the socket path and a HOME inside the temp directory. With no arguments orvikd
    // serves the socket.
    daemon_ = Spawn({"ip", "netns", "exec", name_, "env", "VUSK_SERVICE_SOCKET=" + socket_,
                     "HOME=" + dir_.string(), ORVIKD_PATH});
    ASSERT_TRUE(WaitFor([&] { return fs::is_socket(socket_); }));
  }
  // The client is killed first, if it is still set, and then the daemon; both are reaped.
  // /etc/netns is removed only when empty, and the error_code keeps a missing directory from
  // throwing.
  void TearDown() override {
    if (client_ > 0) {
      kill(client_, SIGKILL);
      waitpid(client_, nullptr, 0);
    }
    kill(daemon_, SIGKILL);
    waitpid(daemon_, nullptr, 0);
    (void)Exec("ip", {"netns", "del", name_});
    fs::remove_all(netns_dir_);
    std::error_code ec;
    if (fs::is_empty("/etc/netns", ec)) fs::remove("/etc/netns", ec);
    fs::remove_all(dir_);
  }

  // (status, body) of one request over the socket, as root.
  std::pair<int, std::string> Request(const std::string& method, const std::string& path,
                                      const std::string& body = "") {
    // -w writes a newline and the HTTP code after the body, so the last newline splits them.
    // Example: "{...}\n204" gives (204, "{...}"). Output without a newline gives status 0.
    std::vector<std::string> args = {"-s",
                                     "-o",
                                     "-",
                                     "-w",
                                     "\n%{http_code}",
                                     "--unix-socket",
                                     socket_,
                                     "-X",
                                     method,
                                     "http://daemon" + path};
    if (!body.empty()) {
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-raw", body});
    }
    auto r = Exec("curl", args);
    size_t cut = r.text.rfind('\n');
    if (cut == std::string::npos) return {0, r.text};
    return {std::atoi(r.text.c_str() + cut + 1), r.text.substr(0, cut)};
  }

  static constexpr const char* kOriginal = "nameserver 192.0.2.53\nsearch example.test\n";
  fs::path dir_;
  std::string name_;
  fs::path netns_dir_;
  std::string socket_;
  pid_t daemon_ = -1;
  pid_t client_ = -1;
};

TEST_F(OrvikdE2eTest, ServesStartsTheCoreAndCleansUpWhenTheClientEnds) {
  auto [status, body] = Request("GET", "/version");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(json::parse(body), json::parse(R"({"data": {"version": 3}})"));
  EXPECT_EQ(Request("GET", "/clash/").first, 400);

  // The client is a plain sleep process. Its pid goes into the request, and ending it is what
  // should trigger cleanup.
  client_ = Spawn({"sleep", "60"});
  fs::create_directories(dir_ / "config");
  json data = {{"bin_path", VUSK_CORE_STANDIN},
               {"config_dir", (dir_ / "config").string()},
               {"config_file", (dir_ / "config" / "config.yaml").string()},
               {"log_file", (dir_ / "config" / "core.log").string()},
               {"pid", client_},
               {"profile", "mode: Rule\n"},
               {"management_port", 9393},
               {"management_password", "e2e"}};
  ASSERT_EQ(Request("POST", "/clash/", data.dump()).first, 204);
  // The stored request is returned exactly as it was posted.
  EXPECT_EQ(json::parse(Request("GET", "/clash/").second)["data"], data);
  EXPECT_TRUE(WaitFor([&] { return LiveCores(daemon_) == 1; }));

  ASSERT_EQ(Request("PUT", "/dnsblock/").first, 204);
  // The nameserver line is replaced and the search line is kept.
  EXPECT_EQ(Read(netns_dir_ / "resolv.conf"), "nameserver 1.0.0.1\nsearch example.test\n");

  kill(client_, SIGKILL);
  waitpid(client_, nullptr, 0);
  // Setting client_ to -1 keeps TearDown from killing and reaping it a second time.
  client_ = -1;
  EXPECT_TRUE(WaitFor([&] { return LiveCores(daemon_) == 0; }));
  EXPECT_TRUE(WaitFor([&] { return Read(netns_dir_ / "resolv.conf") == kOriginal; }));
  EXPECT_TRUE(WaitFor([&] { return Request("GET", "/clash/").first == 400; }));
  // The profile written from the request stays on disk after cleanup.
  EXPECT_EQ(Read(dir_ / "config" / "config.yaml"), "mode: Rule\n");
}

}  // namespace
