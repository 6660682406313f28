// End-to-end fixture: the real `orvikd` in run mode inside a network
// namespace of its own (with its own resolv.conf, so DNS blocking never
// touches this machine's), on a temporary socket. The cores it starts run in
// that namespace too; the test's own thread joins it, so the client code under
// test reaches their controllers on 127.0.0.1. Needs root; removes everything.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "pkgs/run/run.h"
#include "pkgs/service-mode/service_mode.h"

namespace clash::e2e {

namespace fs = std::filesystem;

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `done` for up to 10 seconds.
inline bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Starts a program in a process group of its own; its standard output goes
// to `output` when one is given.
inline pid_t Spawn(std::vector<std::string> words, const fs::path& output = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // so the whole group can be ended at tear-down
    if (!output.empty()) {
      int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, STDOUT_FILENO);
    }
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

inline bool ProcessAlive(pid_t pid) {
  std::string stat = ReadText(fs::path("/proc") / std::to_string(pid) / "stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

class DaemonInNamespace : public ::testing::Test {
 protected:
  static constexpr const char* kResolvConf = "nameserver 192.0.2.53\nsearch example.test\n";

  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "needs root";
    char pattern[] = "/tmp/vusk-clash-e2e-XXXXXX";
    dir_ = mkdtemp(pattern);
    netns_ = "vusk-clash-" + std::to_string(getpid());
    netns_etc_ = fs::path("/etc/netns") / netns_;
    fs::create_directories(netns_etc_);
    std::ofstream(netns_etc_ / "resolv.conf", std::ios::binary) << kResolvConf;
    ASSERT_FALSE(Ip({"netns", "add", netns_}).error);
    for (std::vector<std::string> args :
         {std::vector<std::string>{"link", "add", "v0", "type", "veth", "peer", "name", "v0p"},
          {"link", "set", "lo", "up"},
          {"link", "set", "v0p", "up"},
          {"link", "set", "v0", "up"},
          {"addr", "add", "198.51.100.2/24", "dev", "v0"},
          {"route", "add", "default", "via", "198.51.100.1"}}) {
      args.insert(args.begin(), {"-n", netns_});
      auto r = Ip(args);
      ASSERT_FALSE(r.error) << r.text;
    }
    socket_ = (dir_ / "daemon.sock").string();
    setenv("VUSK_SERVICE_SOCKET", socket_.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "share").c_str(), 1);
    daemon_ = Spawn(InNamespace({"env", "VUSK_SERVICE_SOCKET=" + socket_,
                                 "HOME=" + (dir_ / "root").string(), ORVIKD_PATH}));
    ASSERT_TRUE(WaitFor([&] { return fs::is_socket(socket_); }));
    JoinNamespace();
  }

  void TearDown() override {
    LeaveNamespace();
    if (daemon_ > 0) {
      kill(-daemon_, SIGKILL);
      waitpid(daemon_, nullptr, 0);
    }
    (void)Ip({"netns", "del", netns_});
    fs::remove_all(netns_etc_);
    std::error_code ec;
    if (fs::is_empty("/etc/netns", ec)) fs::remove("/etc/netns", ec);
    fs::remove_all(dir_);
  }

  // A command line run inside the namespace (with its resolv.conf).
  std::vector<std::string> InNamespace(std::vector<std::string> words) const {
    words.insert(words.begin(), {"ip", "netns", "exec", netns_});
    return words;
  }
  std::string ResolvConf() const { return ReadText(netns_etc_ / "resolv.conf"); }

  // The daemon's client, as the product builds it.
  std::shared_ptr<servicemode::Service> Daemon() {
    auto built = servicemode::NewWindowsService(unused_);
    return *built;
  }

  fs::path dir_;
  std::string socket_;
  pid_t daemon_ = -1;

 private:
  static run::ExecResult Ip(std::vector<std::string> args) {
    return run::ExecOutput({.program = "ip", .args = std::move(args)});
  }
  // Only this thread (and threads it starts) moves into the namespace.
  void JoinNamespace() {
    own_netns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
  }
  void LeaveNamespace() {
    if (own_netns_ < 0) return;
    setns(own_netns_, CLONE_NEWNET);
    close(own_netns_);
    own_netns_ = -1;
  }

  std::string netns_;
  fs::path netns_etc_;
  int own_netns_ = -1;
  registry::Registry unused_;
};

}  // namespace clash::e2e
