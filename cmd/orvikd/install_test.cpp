// The command words, the launchd property list, the macOS installation
// against the launchctl stand-in, and the Linux installation for real (it
// starts the built orvikd detached, on a socket of the test's own).
#include "cmd/orvikd/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/orvikd/test_support.h"
#include "pkgs/run/run.h"

namespace orvikd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

using orvikd::test::Read;
using orvikd::test::WaitFor;

// Makes a fresh, uniquely named directory under the system temp directory and deletes it, with
// everything in it, when the object is destroyed.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vusk-orvikd-XXXXXX").string();
    // mkdtemp fills in the six X's in place, so the pattern must be a writable buffer;
    // pattern.data() gives that buffer and the result becomes the stored path.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ParseCommand looks only at the first argument and ignores its case. No arguments means run. Any
// other word, or an option placed first, gives kNothing.
TEST(ParseCommand, FirstArgumentInAnyCase) {
  struct Case {
    std::vector<std::string> args;
    Command want;
  } cases[] = {
      {{}, Command::kRun},
      {{"install"}, Command::kInstall},
      {{"INSTALL"}, Command::kInstall},
      {{"Install", "-datadir", "/x"}, Command::kInstall},
      {{"remove"}, Command::kRemove},
      {{"Remove"}, Command::kRemove},
      {{"run"}, Command::kNothing},
      {{"status"}, Command::kNothing},
      {{"-datadir", "/x"}, Command::kNothing},
  };
  // Printing the arguments shows which row of the table failed.
  for (const auto& c : cases)
    EXPECT_EQ(ParseCommand(c.args), c.want) << ::testing::PrintToString(c.args);
}

// -datadir is read only while it comes before the command word; once "install" comes first the
// option is ignored and the result is empty. Both the "-datadir value" and "-datadir=value" forms
// are accepted.
TEST(ParseDataDir, OptionsStopAtTheCommandWord) {
  EXPECT_EQ(ParseDataDir({"install", "-datadir", "/home/u/data"}), "");
  EXPECT_EQ(ParseDataDir({"-datadir", "/home/u/data", "install"}), "/home/u/data");
  EXPECT_EQ(ParseDataDir({"-datadir=/d"}), "/d");
  EXPECT_EQ(ParseDataDir({}), "");
}

// Compares the whole text byte for byte, so the mix of tab and space indentation has to match
// exactly. The program path is the only input.
TEST(LaunchdPlist, ExactLayout) {
  const std::string want =
      R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>KeepAlive</key>
	<true/>
	<key>Label</key>
	<string>net.vusk.macos.daemon</string>
	<key>ProcessType</key>
	<string>Standard</string>
	<key>Program</key>
	<string>/Library/PrivilegedHelperTools/net.vusk.macos.daemon</string>
	<key>ProgramArguments</key>
	<array/>
    <key>AssociatedBundleIdentifiers</key>
    <string>net.vusk.macos.client</string>
	<key>RunAtLoad</key>
	<true/>
    <key>StandardErrorPath</key>
    <string>/tmp/net.vusk.macos.daemon.stderr</string>
    <key>StandardOutPath</key>
    <string>/tmp/net.vusk.macos.daemon.stdout</string>
</dict>
</plist>)";
  EXPECT_EQ(LaunchdPlist("/Library/PrivilegedHelperTools/net.vusk.macos.daemon"), want);
}

// Puts every installer path inside the test's temp directory and runs the launchctl found under
// VUSK_FAKES_DIR. The two environment variables tell that launchctl where to keep its state and
// where to log its calls.
class DarwinInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These are set before any installer runs, so the launchctl child process inherits them; the
    // final 1 overwrites any value left from an earlier test.
    setenv("FAKE_TOOLS_STATE", (dir_.path() / "state").c_str(), 1);
    setenv("FAKE_TOOLS_LOG", (dir_.path() / "calls.log").c_str(), 1);
    // The trailing slash matters because the program path is built by plain string concatenation:
    // tools_dir + name.
    paths_.tools_dir = (dir_.path() / "PrivilegedHelperTools/").string();
    paths_.program = paths_.tools_dir + "net.vusk.macos.daemon";
    // Only LaunchDaemons is created here. The tools directory is left for Install to make, which
    // the "mkdir tools dir" step below relies on.
    fs::create_directories(dir_.path() / "LaunchDaemons");
    paths_.plist = (dir_.path() / "LaunchDaemons" / "net.vusk.macos.daemon.plist").string();
    paths_.socket = (dir_.path() / "d.sock").string();
    paths_.launchctl = std::string(VUSK_FAKES_DIR) + "/launchctl";
  }
  // Returns one entry per recorded launchctl call, with tab-separated words. A missing log gives
  // an empty list.
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    std::ifstream in(dir_.path() / "calls.log");
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  std::string Dumpstate() {
    run::Command c;
    c.program = paths_.launchctl;
    c.args = {"dumpstate"};
    return run::ExecOutput(c).text;
  }

  TempDir dir_;
  DarwinPaths paths_;
};

// Remove and then Install, done twice, must leave the same result as doing it once. The log must
// show exactly one remove/load pair per round.
TEST_F(DarwinInstallTest, InstallTwiceEqualsInstallOnce) {
  auto installer = NewDarwinInstaller(paths_);
  for (int i = 0; i < 2; ++i) {
    installer->Remove();
    ASSERT_FALSE(installer->Install(ORVIKD_PATH).error);
  }
  EXPECT_THAT(
      Calls(),
      ElementsAre("launchctl\tremove\tnet.vusk.macos.daemon", "launchctl\tload\t" + paths_.plist,
                  "launchctl\tremove\tnet.vusk.macos.daemon", "launchctl\tload\t" + paths_.plist));
  // The binary is copied byte for byte and given mode 0755.
  EXPECT_EQ(Read(paths_.program), Read(ORVIKD_PATH));
  EXPECT_EQ(fs::status(paths_.program).permissions(), fs::perms(0755));
  EXPECT_EQ(Read(paths_.plist), LaunchdPlist(paths_.program));
  EXPECT_THAT(Dumpstate(), ::testing::HasSubstr("system/net.vusk.macos.daemon = {"));

  // An empty file at the socket path lets the test see Remove delete it.
  std::ofstream(paths_.socket) << "";
  installer->Remove();
  EXPECT_FALSE(fs::exists(paths_.program));
  EXPECT_FALSE(fs::exists(paths_.plist));
  EXPECT_FALSE(fs::exists(paths_.socket));
  EXPECT_EQ(Dumpstate(), "");
}

TEST_F(DarwinInstallTest, RemoveWithNothingInstalledSucceedsAndFailedLoadIsReported) {
  NewDarwinInstaller(paths_)->Remove();  // launchctl fails; removal goes on
  // With no launchctl at this path, Install gets as far as loading and reports that step.
  paths_.launchctl = "/nonexistent/launchctl";
  auto failed = NewDarwinInstaller(paths_)->Install(ORVIKD_PATH);
  EXPECT_EQ(failed.step, "load launchctl");
  // A directory cannot be created under /proc, so the failure is reported at the earlier mkdir
  // step instead.
  paths_.tools_dir = "/proc/forbidden/";
  failed = NewDarwinInstaller(paths_)->Install(ORVIKD_PATH);
  EXPECT_EQ(failed.step, "mkdir tools dir");
}

// use_systemd is false, so the installer starts the program itself and writes its pid to pid_file.
// env gives the daemon a socket and a HOME inside the temp directory.
class LinuxInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.program_dir = (dir_.path() / "libexec").string();
    paths_.program = paths_.program_dir + "/orvikd";
    paths_.client_record = paths_.program_dir + "/client";
    paths_.pid_file = (dir_.path() / "orvikd.pid").string();
    paths_.socket = (dir_.path() / "d.sock").string();
    paths_.use_systemd = false;
    paths_.env = {{"VUSK_SERVICE_SOCKET", paths_.socket}, {"HOME", dir_.path().string()}};
  }
  // Removing in TearDown stops the daemon even when an assertion ended the test early.
  void TearDown() override { NewLinuxInstaller(paths_)->Remove(); }
  // Returns 0 when the pid file is missing or does not start with a number.
  pid_t RecordedPid() {
    std::ifstream in(paths_.pid_file);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  static bool Alive(pid_t pid) {
    // A zombie left for init to reap counts as ended.
    std::string stat = Read(fs::path("/proc") / std::to_string(pid) / "stat");
    // The process name in parentheses can itself contain ')', so the last ')' is used and the
    // state letter sits two characters after it. For "1234 (orvikd) S 1", paren is 12 and stat[14]
    // is 'S'. A missing process reads as "", giving npos and false.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat[paren + 2] != 'Z';
  }

  TempDir dir_;
  LinuxPaths paths_;
};

TEST_F(LinuxInstallTest, InstallStartsTheInstalledDaemonOnceRemoveStopsIt) {
  auto installer = NewLinuxInstaller(paths_);
  installer->Remove();
  ASSERT_FALSE(installer->Install(ORVIKD_PATH).error);
  pid_t first = RecordedPid();
  ASSERT_GT(first, 0);
  // /proc/<pid>/exe shows that the running process is the installed copy, not the file at
  // ORVIKD_PATH.
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(first) / "exe"), paths_.program);
  EXPECT_TRUE(WaitFor([&] { return fs::is_socket(paths_.socket); }));
  EXPECT_EQ(fs::status(paths_.program).permissions(), fs::perms(0755));
  // The client record is two directories above ORVIKD_PATH plus MacOS/orvik, with a newline.
  // Example: for /b/X/orvikd it is "/b/MacOS/orvik\n".
  auto bundle = fs::canonical(fs::path(ORVIKD_PATH).parent_path().parent_path());
  EXPECT_EQ(Read(paths_.client_record), (bundle / "MacOS" / "orvik").string() + "\n");

  installer->Remove();
  ASSERT_FALSE(installer->Install(ORVIKD_PATH).error);
  pid_t second = RecordedPid();
  EXPECT_NE(second, first);
  // Stopping happens asynchronously, so the old process is polled until it has ended or become a
  // zombie.
  EXPECT_TRUE(WaitFor([&] { return !Alive(first); }));
  EXPECT_TRUE(Alive(second));

  installer->Remove();
  EXPECT_TRUE(WaitFor([&] { return !Alive(second); }));
  for (const auto& p : {paths_.program, paths_.client_record, paths_.pid_file, paths_.socket}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
  installer->Remove();  // nothing installed: still fine
}

// "run" and "status" parse as kNothing, so the program exits at once with success. The test
// expects the log under HOME/.local/share/VUSK when XDG_DATA_HOME is empty, and expects it
// recreated each time.
TEST(OrvikdProgram, RunAndStatusWordsExitAtOnceWithAFreshLog) {
  TempDir home;
  fs::path log = home.path() / ".local" / "share" / "VUSK" / "service.log";
  fs::create_directories(log.parent_path());
  for (const char* word : {"run", "status"}) {
    // The marker is rewritten before each word, so each word's run is checked on its own.
    std::ofstream(log) << "old run\n";
    run::Command c;
    c.program = ORVIKD_PATH;
    c.args = {word};
    c.env = {{"HOME", home.path().string()}, {"XDG_DATA_HOME", ""}};
    auto r = run::ExecOutput(c);
    EXPECT_FALSE(r.error) << word << ": " << r.text;
    EXPECT_TRUE(fs::exists(log));
    EXPECT_EQ(Read(log).find("old run"), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace orvikd
