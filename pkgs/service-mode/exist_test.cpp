// Whether the daemon is installed, with the macOS tools' stand-ins and real
// pid files.
#include "pkgs/service-mode/exist.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace servicemode {
namespace {

namespace fs = std::filesystem;

class ExistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vusk_exist.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "state");
    // The launchctl in VUSK_FAKES_DIR is pointed at this folder, and LoadJob writes the jobs it
    // lists there.
    setenv("FAKE_TOOLS_STATE", (dir_ / "state").c_str(), 1);
    darwin_.plist = (dir_ / "net.vusk.macos.daemon.plist").string();
    darwin_.launchctl = std::string(VUSK_FAKES_DIR) + "/launchctl";
    linux_.unit_file = (dir_ / "vusk.service").string();
    linux_.unit_name = "vusk.service";
    linux_.pid_file = (dir_ / "orvikd.pid").string();
    linux_.systemctl = (dir_ / "systemctl").string();
    // This is the test's own executable, so a pid file holding getpid() passes the /proc/<pid>/exe
    // comparison.
    linux_.program = fs::read_symlink("/proc/self/exe").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A loaded job as launchctl lists it, from the property list `plist`.
  void LoadJob(const std::string& label, const std::string& plist) {
    fs::create_directories(dir_ / "state" / "jobs");
    std::ofstream(dir_ / "state" / "jobs" / label) << plist << "\n";
  }
  // Replaces systemctl with a script that only exits with `exit_status`; 0 reads as an active
  // unit.
  void WriteSystemctl(int exit_status) {
    std::ofstream(linux_.systemctl) << "#!/bin/sh\nexit " << exit_status << "\n";
    fs::permissions(linux_.systemctl, fs::perms::owner_all);
  }

  fs::path dir_;
  DarwinDaemonFiles darwin_;
  LinuxDaemonFiles linux_;
};

// Each missing half makes ExistDarwin false: the property list, a job with this exact label, or a
// real file rather than a folder at the plist path.
TEST_F(ExistTest, DarwinNeedsBothThePropertyListAndTheLoadedJob) {
  EXPECT_FALSE(ExistDarwin(darwin_)) << "nothing installed";
  std::ofstream(darwin_.plist) << "<plist/>";
  EXPECT_FALSE(ExistDarwin(darwin_)) << "property list but no job";
  LoadJob("net.vusk.macos.other", "/Library/LaunchDaemons/other.plist");
  EXPECT_FALSE(ExistDarwin(darwin_)) << "only another job";
  LoadJob(darwin_.label, darwin_.plist);
  EXPECT_TRUE(ExistDarwin(darwin_));
  fs::remove(darwin_.plist);
  EXPECT_FALSE(ExistDarwin(darwin_)) << "job mentioned but property list missing";
  fs::create_directory(darwin_.plist);
  EXPECT_FALSE(ExistDarwin(darwin_)) << "a folder is not a property list";
}

// A launchctl that cannot be started counts as no job, even with both files in place.
TEST_F(ExistTest, DarwinIsFalseWhenLaunchctlCannotRun) {
  std::ofstream(darwin_.plist) << "<plist/>";
  LoadJob(darwin_.label, darwin_.plist);
  darwin_.launchctl = (dir_ / "missing-launchctl").string();
  EXPECT_FALSE(ExistDarwin(darwin_));
}

// The unit file is checked before systemctl runs, so a succeeding systemctl alone is not enough;
// no pid file exists, so the fallback is false too.
TEST_F(ExistTest, LinuxUnitMustBeActive) {
  WriteSystemctl(0);
  EXPECT_FALSE(ExistLinux(linux_)) << "no unit file";
  std::ofstream(linux_.unit_file) << "[Service]\n";
  EXPECT_TRUE(ExistLinux(linux_));
  WriteSystemctl(3);
  EXPECT_FALSE(ExistLinux(linux_)) << "installed but inactive";
}

TEST_F(ExistTest, LinuxPidFileMustNameALiveProcess) {
  std::ofstream(linux_.pid_file) << ::getpid() << "\n";
  EXPECT_TRUE(ExistLinux(linux_));
  // The child exits and is reaped, so its pid names no process and kill(pid, 0) fails.
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  std::ofstream(linux_.pid_file) << child << "\n";
  EXPECT_FALSE(ExistLinux(linux_)) << "a process that ended";
  // Text that is not a number fails the stream read in PidFileAlive.
  std::ofstream(linux_.pid_file) << "garbage\n";
  EXPECT_FALSE(ExistLinux(linux_));
  std::ofstream(linux_.pid_file) << ::getpid() << "\n";
  // The live pid runs the test binary, not this program, so the /proc/<pid>/exe check rejects it.
  linux_.program = "/usr/local/libexec/vusk/orvikd";
  EXPECT_FALSE(ExistLinux(linux_)) << "a live process that is not the daemon";
}

}  // namespace
}  // namespace servicemode
