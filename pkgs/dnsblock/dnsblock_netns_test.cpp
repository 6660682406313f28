// The Linux blocker for real, inside a network namespace made for the test,
// with a resolv.conf of its own bind-mounted over /etc/resolv.conf (as
// `ip netns exec` does). Needs root; removes the namespace at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "pkgs/dnsblock/dnsblock_linux.h"
#include "pkgs/run/run.h"

namespace dnsblock {
namespace {

namespace fs = std::filesystem;

// A command from a program and its arguments (no shell).
run::Command Tool(std::string program, std::vector<std::string> args) {
  run::Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  return command;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Ip(std::vector<std::string> args) {
  auto r = run::ExecOutput(Tool("ip", std::move(args)));
  ASSERT_FALSE(r.error) << r.text;
}

// A veth pair (no dummy driver on every kernel), both ends up so it has carrier.
void AddLink(const std::string& name) {
  Ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"});
  Ip({"link", "set", name + "p", "up"});
  Ip({"link", "set", name, "up"});
}

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class NetnsBlockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "needs root";
    name_ = "vusk-dnsblock-" + std::to_string(getpid());
    netns_dir_ = fs::path("/etc/netns") / name_;
    host_resolv_ = Read("/etc/resolv.conf");
    Ip({"netns", "add", name_});
    fs::create_directories(netns_dir_);
    std::ofstream(netns_dir_ / "resolv.conf", std::ios::binary) << kOriginal;
  }
  void TearDown() override {
    (void)run::ExecOutput(Tool("ip", {"netns", "del", name_}));
    fs::remove_all(netns_dir_);
    std::error_code ec;
    if (fs::is_empty("/etc/netns", ec)) fs::remove("/etc/netns", ec);
    EXPECT_EQ(Read("/etc/resolv.conf"), host_resolv_) << "the host's file must not change";
  }

  // Runs `body` on a thread that has joined the namespace and sees the
  // namespace's resolv.conf at /etc/resolv.conf; threads and programs it
  // starts inherit both.
  void InNamespace(const std::function<void()>& body) {
    std::thread t([&] {
      int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
      close(fd);
      ASSERT_EQ(unshare(CLONE_NEWNS), 0);
      ASSERT_EQ(mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr), 0);
      ASSERT_EQ(mount((netns_dir_ / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND,
                      nullptr),
                0);
      body();
    });
    t.join();
  }

  LinuxOptions Options() {
    LinuxOptions options;
    options.resolved_socket = "/nonexistent";  // systemd-resolved does not run here
    return options;
  }

  static constexpr const char* kOriginal =
      "# from the namespace's DHCP\nnameserver 192.0.2.53\nnameserver 2001:db8::53\n"
      "search example.test\noptions ndots:2";
  std::string name_;
  fs::path netns_dir_;
  std::string host_resolv_;
};

TEST_F(NetnsBlockerTest, ServersReplacedByTheBlockServerAndPutBackExactly) {
  InNamespace([&] {
    AddLink("vusk0");
    Ip({"addr", "add", "198.51.100.2/24", "dev", "vusk0"});
    Ip({"route", "add", "default", "via", "198.51.100.1"});
    ASSERT_EQ(ReadDefaultRouteLinks(), std::vector<std::string>{"vusk0"});

    auto blocker = NewLinuxBlocker(Options());
    ASSERT_FALSE(blocker->Start("VUSK"));
    EXPECT_EQ(Read("/etc/resolv.conf"),
              "# from the namespace's DHCP\nnameserver 1.0.0.1\nsearch example.test\n"
              "options ndots:2\n");
    ASSERT_FALSE(blocker->Stop());
    EXPECT_EQ(Read("/etc/resolv.conf"), kOriginal);
  });
  EXPECT_EQ(Read(netns_dir_ / "resolv.conf"), kOriginal);
}

TEST_F(NetnsBlockerTest, AddressChangesReapplyWhileBlocking) {
  InNamespace([&] {
    AddLink("vusk1");
    auto blocker = NewLinuxBlocker(Options());
    // No link carries a default route yet: nothing to block.
    ASSERT_FALSE(blocker->Start("VUSK"));
    EXPECT_EQ(Read("/etc/resolv.conf"), kOriginal);

    // The link gets its route, then an address: the watcher re-applies.
    Ip({"route", "add", "default", "dev", "vusk1"});
    Ip({"addr", "add", "203.0.113.2/24", "dev", "vusk1"});
    EXPECT_TRUE(
        WaitFor([] { return Read("/etc/resolv.conf").find("1.0.0.1") != std::string::npos; }));

    // The network rewrites the file and changes the address: blocked again,
    // and the rewritten file is what Stop puts back.
    const std::string renewed = "nameserver 203.0.113.53\n";
    std::ofstream("/etc/resolv.conf", std::ios::binary) << renewed;
    Ip({"addr", "add", "203.0.113.3/24", "dev", "vusk1"});
    EXPECT_TRUE(WaitFor([] { return Read("/etc/resolv.conf") == "nameserver 1.0.0.1\n"; }));
    ASSERT_FALSE(blocker->Stop());
    EXPECT_EQ(Read("/etc/resolv.conf"), renewed);
  });
}

}  // namespace
}  // namespace dnsblock
