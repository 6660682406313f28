// The core supervisor with a stand-in core: what it starts, records, kills
// and cleans up, also across quick restarts and when the client ends.
#include "pkgs/service/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "pkgs/service/test_util.h"

namespace service {
namespace {

using namespace service::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A process that stands for the client program: it runs until killed.
pid_t StartClient() {
  // The child never returns from this branch; it sleeps until a signal kills it.
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

void EndClient(pid_t pid) {
  kill(pid, SIGKILL);
  // Reaped, so the id is gone and WaitPid on it fails.
  waitpid(pid, nullptr, 0);
}

class ManagerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    mgr_->Stop();
    EXPECT_TRUE(WaitFor([] { return LiveStandins().empty(); }));
    EndClient(client_);
  }
  // The client's id goes into the data as the process to watch; members initialise in declaration
  // order, so client_ is set before any test body runs.
  ClashData Data(uint16_t port = 9090) { return StandinData(dir_.path(), port, client_); }

  TempDir dir_;
  FakeNetwork network_{dir_.path()};
  std::shared_ptr<ClashManger> mgr_ = std::make_shared<ClashManger>(network_.blocker());
  pid_t client_ = StartClient();
};

TEST_F(ManagerTest, StartsTheCoreWithItsCommandLineAndRecordsIt) {
  EXPECT_FALSE(mgr_->Data());
  ClashData d = Data();
  // Pre-filled to show that Start empties the log rather than appending.
  WriteFile(d.LogFile, "output of an earlier run\n");
  ASSERT_FALSE(mgr_->Start(&d));
  EXPECT_EQ(mgr_->Data(), d);
  EXPECT_EQ(ReadFile(d.ConfigFile), "mode: Rule\n");
  std::string want = "args: -m -d " + d.ConfigDir + " -f " + d.ConfigFile +
                     " -ext-ctl 127.0.0.1:9090 -secret secret-9090\n";
  EXPECT_TRUE(WaitFor([&] { return ReadFile(d.LogFile) == want; })) << ReadFile(d.LogFile);
  EXPECT_THAT(LiveStandins(), ElementsAre(mgr_->CorePid()));
}

TEST_F(ManagerTest, EmptyProfileLeavesTheConfigurationAsItWas) {
  ClashData d = Data();
  // With an empty profile Start never opens the configuration file.
  d.Profile = "";
  WriteFile(d.ConfigFile, "kept: yes\n");
  ASSERT_FALSE(mgr_->Start(&d));
  EXPECT_EQ(ReadFile(d.ConfigFile), "kept: yes\n");
}

TEST_F(ManagerTest, StopKillsAndForgets) {
  ClashData d = Data();
  ASSERT_FALSE(mgr_->Start(&d));
  mgr_->Stop();
  EXPECT_FALSE(mgr_->Data());
  EXPECT_TRUE(WaitFor([] { return LiveStandins().empty(); }));
  // Stop with no record only resets an empty optional.
  mgr_->Stop();  // nothing recorded: still fine
}

TEST_F(ManagerTest, RestartKillsTheOldCoreAndKeepsTheNewConfiguration) {
  ClashData first = Data(9001);
  ASSERT_FALSE(mgr_->Start(&first));
  pid_t old_pid = mgr_->CorePid();
  // Both starts share one configuration file, so the old core's exit must not delete it.
  ClashData second = Data(9002);  // same configuration file
  ASSERT_FALSE(mgr_->Start(&second));
  EXPECT_TRUE(WaitFor([&] { return LiveStandins() == std::vector<pid_t>{mgr_->CorePid()}; }));
  EXPECT_NE(mgr_->CorePid(), old_pid);
  // The old core's exit watcher has run: the newer record and file remain.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(mgr_->Data(), second);
  EXPECT_EQ(ReadFile(second.ConfigFile), "mode: Rule\n");
}

TEST_F(ManagerTest, QuickConcurrentStartsLeaveExactlyTheRecordedCore) {
  std::vector<std::thread> starters;
  for (int t = 0; t < 2; ++t) {
    starters.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        // Ports 10000 to 10007 and 10100 to 10107, so the surviving core can be matched to the
        // recorded data by port.
        ClashData d = Data(static_cast<uint16_t>(10000 + t * 100 + i));
        EXPECT_FALSE(mgr_->Start(&d));
      }
    });
  }
  for (auto& s : starters) s.join();
  ASSERT_TRUE(WaitFor([&] { return LiveStandins().size() == 1; }));
  EXPECT_EQ(LiveStandins().front(), mgr_->CorePid());
  auto d = mgr_->Data();
  ASSERT_TRUE(d);
  std::string port = std::to_string(d->ManagementPort);
  EXPECT_TRUE(WaitFor(
      [&] { return ReadFile(d->LogFile).find("127.0.0.1:" + port + " ") != std::string::npos; }));
  EXPECT_TRUE(fs::exists(d->ConfigFile));
}

TEST_F(ManagerTest, CoreThatExitsByItselfIsForgottenAndItsConfigurationDeleted) {
  ClashData d = Data();
  d.Profile = "exit-after-ms: 50\n";
  ASSERT_FALSE(mgr_->Start(&d));
  EXPECT_TRUE(WaitFor([&] { return !mgr_->Data(); }));
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(d.ConfigFile); }));
}

TEST_F(ManagerTest, ClientEndKillsTheCoreAndSwitchesDnsBlockingOff) {
  // Starting the blocker changes the Wi-Fi resolvers; stopping it, done by the client watcher,
  // restores 8.8.8.8.
  ASSERT_FALSE(network_.blocker()->Start("VUSK"));
  ASSERT_EQ(network_.WiFiServers(), "1.0.0.1\n");
  ClashData d = Data();
  ASSERT_FALSE(mgr_->Start(&d));
  EndClient(client_);
  EXPECT_TRUE(WaitFor([] { return LiveStandins().empty(); }));
  EXPECT_TRUE(WaitFor([&] { return network_.WiFiServers() == "8.8.8.8\n"; }));
  EXPECT_TRUE(WaitFor([&] { return !mgr_->Data(); }));
  // The core ended through its client, so OnCoreExit keeps the file.
  EXPECT_EQ(ReadFile(d.ConfigFile), "mode: Rule\n");  // kept for the next run
}

TEST_F(ManagerTest, FailedStartRecordsNothingAndTheOldCoreIsGone) {
  ClashData good = Data();
  ASSERT_FALSE(mgr_->Start(&good));
  ClashData bad = Data();
  bad.BinaryPath = (dir_.path() / "missing-core").string();
  // StopLocked has already killed the good core when spawning the missing binary fails.
  auto err = mgr_->Start(&bad);
  ASSERT_TRUE(err);
  // The spawn error names the binary path.
  EXPECT_THAT(err.message(), ::testing::HasSubstr("missing-core"));
  EXPECT_FALSE(mgr_->Data());
  EXPECT_TRUE(WaitFor([] { return LiveStandins().empty(); }));

  bad = Data();
  // Opening the log fails because its folder is missing, before anything is spawned.
  bad.LogFile = (dir_.path() / "no-such-folder" / "core.log").string();
  EXPECT_TRUE(mgr_->Start(&bad));
  EXPECT_EQ(mgr_->Start(nullptr).message(), "nil clash data");
}

TEST(WaitPid, ReturnsWhenTheProcessEndsFailsForNoProcess) {
  pid_t child = StartClient();
  std::atomic<bool> done = false;
  std::thread waiter([&] {
    // Blocks in Wait until the child is killed.
    EXPECT_FALSE(WaitPid(child));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  EndClient(child);
  waiter.join();
  EXPECT_TRUE(done);

  // After reaping, opening a watch fails, so WaitPid errors at once.
  auto err = WaitPid(child);  // reaped: gone
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("wait pid new process: "));
}

}  // namespace
}  // namespace service
