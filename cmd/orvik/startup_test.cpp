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

// Appended to the log between two starts; the second start has to leave no trace of it.
constexpr const char* kEarlierLine = "a line of an earlier start";

// Each test gets its own temporary directory, used as XDG_DATA_HOME for the client, so its
// database and log land under home_/share and are deleted in TearDown.
class Startup : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array,
    // not a literal.
    char tmpl[] = "/tmp/orvik_startup.XXXXXX";
    home_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(home_); }

  // The log file the client opens in its data directory under the test's data home.
  fs::path LogPath() const { return home_ / "share" / "VUSK" / "main_app.log"; }

  std::string ReadLog() const {
    std::ifstream in(LogPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Starts the client in serve mode and returns the line it printed on
  // standard output once serving ("serving http://127.0.0.1:PORT/?token=...").
  std::string Start(const std::vector<std::string>& extra_env = {}) {
    // The pipe carries only the child's standard output; the parent reads it up to the first
    // newline, so an exec failure or an early exit yields an empty line.
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      setenv("XDG_DATA_HOME", (home_ / "share").c_str(), 1);
      // putenv keeps the pointer it is given, so each entry gets a heap copy that lives until
      // exec.
      for (const auto& kv : extra_env) putenv(strdup(kv.c_str()));
      // Serve mode: the whole start-up without a window.
      execl(ORVIK_PATH, ORVIK_PATH, "-serve", "127.0.0.1:0", nullptr);
      _exit(127);
    }
    // Closing the parent's write end lets read see end of file once the child has closed or
    // exited.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    return line;
  }

  // Asks the client to quit with SIGTERM and returns its exit status.
  int Quit() {
    // Exit status 0 means a clean quit; death by a signal maps to 128 plus its number, e.g.
    // SIGTERM (15) gives 143.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Start returns only after the serving line, so SIGTERM comes after start-up has finished.
  int StartAndQuit(const std::vector<std::string>& extra_env = {}) {
    Start(extra_env);
    return Quit();
  }

  // GET on the served control API with the secret of `serving_line`.
  std::string Get(const std::string& serving_line, const std::string& path) {
    // Captures the base URL and the 32 lower-case hex digit token; on a mismatch the test fails
    // but goes on with empty groups.
    std::smatch m;
    EXPECT_TRUE(std::regex_match(
        serving_line, m, std::regex(R"(serving (http://127\.0\.0\.1:\d+)/\?token=([0-9a-f]{32}))")))
        << serving_line;
    // The token goes in a bearer Authorization header; -s keeps curl's progress output out of the
    // text.
    auto r = run::ExecOutput(
        {"curl", {"-s", "-H", "Authorization: Bearer " + m[2].str(), m[1].str() + path}});
    return r.text;
  }

  pid_t pid_ = -1;
  fs::path home_;
};

// The search restarts one past each hit, so overlapping matches count, e.g. "aa" occurs twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Startup, TwoStartsLeaveOnlyTheSecondStartsLines) {
  ASSERT_EQ(StartAndQuit(), 0);
  // Written after the first start, so only a truncating second start can remove it.
  std::ofstream(LogPath(), std::ios::app) << kEarlierLine << "\n";
  ASSERT_EQ(StartAndQuit(), 0);
  std::string log = ReadLog();
  EXPECT_EQ(log.find(kEarlierLine), std::string::npos) << log;
  // One version line and one quit line mean the first start's lines are gone too.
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
  // Nothing listens on loopback port 1, so crash reports cannot be delivered, yet start and quit
  // must still end with status 0.
  EXPECT_EQ(StartAndQuit({"VUSK_SENTRY_DSN=http://key@127.0.0.1:1/1"}), 0);
  EXPECT_NE(ReadLog().find("AppVersion"), std::string::npos);
}

TEST_F(Startup, ServeModePrintsOneLineAndKeepsTheSecretOutOfTheLog) {
  std::string line = Start();
  EXPECT_EQ(Get(line, "/api/version"), "{\"status\":\"OK\"}");
  EXPECT_EQ(Quit(), 0);
  // The token is the last 32 characters of the serving line.
  std::string secret = line.substr(line.size() - 32);
  EXPECT_EQ(ReadLog().find(secret), std::string::npos) << ReadLog();
}

TEST_F(Startup, AStateFileThatIsNotADatabaseIsReplacedAndSettingsReadEmpty) {
  fs::create_directories(home_ / "share" / "VUSK");
  std::ofstream(home_ / "share" / "VUSK" / "state.db") << "this is not an SQLite database";
  std::string line = Start();
  // The unreadable state file is replaced, so the setting reads as an empty string.
  EXPECT_EQ(Get(line, "/api/state/app.autorun"), "{\"data\":\"\"}");
  EXPECT_EQ(Quit(), 0);
}

// The address is checked before anything starts; a non-loopback one ends the program with status
// 2.
TEST(CommandLine, NonLoopbackServeAddressIsRefused) {
  auto r = run::ExecOutput({ORVIK_PATH, {"-serve", "0.0.0.0:0"}});
  EXPECT_EQ(r.error.message(), "exit status 2");
  EXPECT_NE(r.text.find("only a loopback address"), std::string::npos) << r.text;
}

TEST(CommandLine, UndefinedFlagPrintsUsageAndExitsWithTwo) {
  auto r = run::ExecOutput({ORVIK_PATH, {"-nosuchflag"}});
  EXPECT_EQ(r.error.message(), "exit status 2");
  EXPECT_NE(r.text.find("flag provided but not defined: -nosuchflag"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("-autorun"), std::string::npos) << r.text;
}

}  // namespace
