// Start-up of the real client program, in a data directory of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "pkgs/run/run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kEarlierLine = "a line of an earlier start";

class Startup : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvik_startup.XXXXXX";
    home_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(home_); }

  fs::path LogPath() const { return home_ / "share" / "VUSK" / "main_app.log"; }

  std::string ReadLog() const {
    std::ifstream in(LogPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Starts the client, waits for its start-up line, asks it to quit with
  // SIGTERM and returns its exit status.
  int StartAndQuit(const std::vector<std::string>& extra_env = {}) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("XDG_DATA_HOME", (home_ / "share").c_str(), 1);
      for (const auto& kv : extra_env) putenv(strdup(kv.c_str()));
      execl(ORVIK_PATH, ORVIK_PATH, nullptr);
      _exit(127);
    }
    // Up once its log has been emptied and the version line written.
    for (int i = 0; i < 200 && (ReadLog().find("AppVersion") == std::string::npos ||
                                ReadLog().find(kEarlierLine) != std::string::npos);
         ++i) {
      std::this_thread::sleep_for(50ms);
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  fs::path home_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Startup, TwoStartsLeaveOnlyTheSecondStartsLines) {
  ASSERT_EQ(StartAndQuit(), 0);
  std::ofstream(LogPath(), std::ios::app) << kEarlierLine << "\n";
  ASSERT_EQ(StartAndQuit(), 0);
  std::string log = ReadLog();
  EXPECT_EQ(log.find(kEarlierLine), std::string::npos) << log;
  EXPECT_EQ(Count(log, "msg=\"AppVersion: 158\""), 1u) << log;
  EXPECT_EQ(Count(log, "msg=\"quit on signal"), 1u) << log;
  // Every line has the key=value form with an RFC 3339 time.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(
        line,
        std::regex(
            R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=(info|warning|error) msg=)re")))
        << line;
  }
}

TEST_F(Startup, UnreachableCrashReportEndpointDoesNotStopStartOrQuit) {
  EXPECT_EQ(StartAndQuit({"VUSK_SENTRY_DSN=http://key@127.0.0.1:1/1"}), 0);
  EXPECT_NE(ReadLog().find("AppVersion"), std::string::npos);
}

TEST(CommandLine, UndefinedFlagPrintsUsageAndExitsWithTwo) {
  auto r = run::ExecOutput({ORVIK_PATH, {"-nosuchflag"}});
  EXPECT_EQ(r.error.message(), "exit status 2");
  EXPECT_NE(r.text.find("flag provided but not defined: -nosuchflag"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("-autorun"), std::string::npos) << r.text;
}

}  // namespace
