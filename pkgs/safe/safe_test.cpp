/*
 * Tests the DSN parser, the event JSON and the failure-text search. It also runs the asynchronous
 * client against a local crash receiver and against a listener that never answers. The monitor is
 * tested by running the safe_worker program in each failure mode. Scope and the process-wide
 * client are shared by all tests in the process, so tests reset the user email and DSN variable
 * they set.
 */
#include "pkgs/safe/safe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "pkgs/run/run.h"
#include "pkgs/safe/dsn.h"
#include "tools/dev/crash_receiver.h"

namespace safe {
namespace {

TEST(Dsn, ParsesEnvelopeEndpoint) {
  auto dsn = ParseDsn("https://abc123@reports.example.org/sub/77");
  ASSERT_TRUE(dsn);
  EXPECT_EQ(dsn->public_key, "abc123");
  EXPECT_EQ(dsn->envelope_url, "https://reports.example.org/sub/api/77/envelope/");
  // A port stays part of the host, and an empty path gives no prefix before "api/".
  EXPECT_EQ(ParseDsn("http://k@127.0.0.1:9000/1")->envelope_url,
            "http://127.0.0.1:9000/api/1/envelope/");
  EXPECT_FALSE(ParseDsn("not a dsn"));
  // Only the http and https schemes match.
  EXPECT_FALSE(ParseDsn("ftp://k@host/1"));
}

TEST(EventJson, CarriesReleaseTagsContextsUserAndRequest) {
  SetUserEmail("user@example.com");
  AddBreadcrumb({"log", "info", "AppVersion: 158"});
  // Must stay alive while the event is built; it covers only this thread.
  RequestScope scope({"GET", "/api/state/x", {}, ""});
  Event e;
  e.error = errors::Trace(errors::Error("state read failed"));
  auto j = BuildEventJson(e, "main");
  SetUserEmail("");
  EXPECT_EQ(j["release"], "5.2.5.158");
  EXPECT_EQ(j["tags"]["app"], "VUSK");
  EXPECT_EQ(j["tags"]["component"], "main");
  EXPECT_EQ(j["user"]["email"], "user@example.com");
  EXPECT_EQ(j["request"]["url"], "/api/state/x");
  EXPECT_EQ(j["contexts"]["os"]["type"], "os");
  EXPECT_TRUE(j["contexts"]["os"].contains("kernel_version"));
  EXPECT_TRUE(j["contexts"]["device"].contains("arch"));
  // Uses back() because breadcrumbs from earlier tests in this process are still kept.
  EXPECT_EQ(j["breadcrumbs"]["values"].back()["message"], "AppVersion: 158");
  EXPECT_EQ(j["exception"]["values"][0]["value"], "state read failed");
  // Frames are present whether they come from the traced error or from the capturing thread.
  EXPECT_FALSE(j["exception"]["values"][0]["stacktrace"]["frames"].empty());
}

TEST(EventJson, NoUserWhenNoneIsCached) {
  SetUserEmail("");
  auto j = BuildEventJson(Event{.level = "info", .message = "hello"}, "service");
  EXPECT_FALSE(j.contains("user"));
  EXPECT_EQ(j["message"]["formatted"], "hello");
}

TEST(FindFailureOutput, StartsAtTheFailureLine) {
  EXPECT_EQ(FindFailureOutput("normal\nlines\npanic: boom\n\nstack"), "panic: boom\n\nstack");
  EXPECT_EQ(FindFailureOutput("fatal error: signal 11\nx"), "fatal error: signal 11\nx");
  // A marker counts only at the start of the output or right after a newline.
  EXPECT_EQ(FindFailureOutput("no failure here\nsome panic: inside a line\n"), "");
}

// The async client against the real receiver; one process-wide client.
TEST(Client, EnvelopeWithAttachmentReachesTheReceiver) {
  devtools::CrashReceiver receiver;
  // The variable overrides the build's endpoint, pointing the client at the receiver.
  setenv("VUSK_SENTRY_DSN", receiver.Dsn().c_str(), 1);
  InitSentry("main");
  SetUserEmail("who@example.com");
  AddBreadcrumb({"log", "warning", "disk almost full"});
  Event e;
  e.message = "with attachment";
  e.attachments.push_back({"output.log", "text/plain", "line one\nline two\n"});
  Hub().Capture(e);
  EXPECT_TRUE(Flush(std::chrono::seconds(10)));
  SetUserEmail("");
  auto got = receiver.Received();
  ASSERT_EQ(got.size(), 1u) << got.dump();
  auto& items = got[0]["items"];
  // One event item and one attachment item, in that order.
  ASSERT_EQ(items.size(), 2u);
  auto& event = items[0]["payload"];
  EXPECT_EQ(event["release"], "5.2.5.158");
  EXPECT_EQ(event["tags"]["component"], "main");
  EXPECT_EQ(event["user"]["email"], "who@example.com");
  EXPECT_TRUE(event["contexts"].contains("os"));
  EXPECT_TRUE(event["contexts"].contains("device"));
  EXPECT_EQ(event["breadcrumbs"]["values"].back()["message"], "disk almost full");
  EXPECT_EQ(items[1]["header"]["filename"], "output.log");
  EXPECT_EQ(items[1]["payload"], "line one\nline two\n");
  EXPECT_NE(got[0]["auth"].get<std::string>().find("sentry_key=publickey"), std::string::npos);
  unsetenv("VUSK_SENTRY_DSN");
}

TEST(Client, FlushGivesUpAtItsLimitWhenTheEndpointHangs) {
  // A listener that never answers: delivery cannot finish.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose, and getsockname then reads the chosen port; connections wait in
  // the backlog and are never read.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  listen(fd, 8);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string dsn = "http://k@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/1";
  setenv("VUSK_SENTRY_DSN", dsn.c_str(), 1);
  InitSentry("main");
  CaptureMessage("never delivered");
  // The message can never be delivered, so Flush must return false after about 300 ms.
  EXPECT_FALSE(Flush(std::chrono::milliseconds(300)));
  unsetenv("VUSK_SENTRY_DSN");
  // Re-initialising without the variable keeps later tests away from the dead endpoint.
  InitSentry("main");  // back to a client without an endpoint
  close(fd);
}

std::string WorkerPath() { return std::string(VUSK_TEST_BIN_DIR) + "/safe_worker"; }

struct MonitorCase {
  std::string mode;
  int status;
  std::string failure_text;  // empty: no report expected
};

class Monitor : public testing::TestWithParam<MonitorCase> {};

TEST_P(Monitor, ReportsFailureOutputAndExitsWithTheWorkersStatus) {
  const auto& c = GetParam();
  devtools::CrashReceiver receiver;
  auto r = run::ExecOutput({WorkerPath(), {c.mode}, {{"VUSK_SENTRY_DSN", receiver.Dsn()}}});
  // A nonzero exit status surfaces as the error message "exit status N".
  std::string expected_error = c.status == 0 ? "" : "exit status " + std::to_string(c.status);
  EXPECT_EQ(r.error.message(), expected_error) << r.text;
  EXPECT_NE(r.text.find("worker running"), std::string::npos) << "output passes through";
  // Cases that expect no report wait zero seconds and check only that nothing fatal arrived.
  auto got = receiver.WaitFor(1, std::chrono::seconds(c.failure_text.empty() ? 0 : 5));
  if (c.failure_text.empty()) {
    for (const auto& envelope : got) {
      EXPECT_NE(envelope["items"][0]["payload"].value("level", ""), "fatal") << envelope.dump();
    }
    return;
  }
  ASSERT_EQ(got.size(), 1u) << got.dump();
  auto& items = got[0]["items"];
  EXPECT_EQ(items[0]["payload"]["message"]["formatted"], "Panic handler capture event");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["header"]["filename"], "output.log");
  EXPECT_NE(items[1]["payload"].get<std::string>().find(c.failure_text), std::string::npos)
      << items[1]["payload"];
}

INSTANTIATE_TEST_SUITE_P(
    Worker, Monitor,
    testing::Values(MonitorCase{"throw", 128 + SIGABRT, "panic: boom from worker"},
                    MonitorCase{"segv", 128 + SIGSEGV, "fatal error: signal 11"},
                    MonitorCase{"exit3", 3, ""}, MonitorCase{"ok", 0, ""}),
    [](const auto& info) { return info.param.mode; });

TEST(StartSafe, AFailingTaskIsReportedAndTheProcessGoesOn) {
  devtools::CrashReceiver receiver;
  // The worker must still exit 0 after the failing task was reported on its own thread.
  auto r = run::ExecOutput({WorkerPath(), {"task"}, {{"VUSK_SENTRY_DSN", receiver.Dsn()}}});
  EXPECT_FALSE(r.error) << r.text;
  EXPECT_NE(r.text.find("still alive"), std::string::npos) << r.text;
  auto got = receiver.WaitFor(1, std::chrono::seconds(5));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["items"][0]["payload"]["exception"]["values"][0]["value"],
            "task failed on purpose");
}

TEST(Monitor, ForwardsTerminationToTheWorker) {
  pid_t pid = fork();
  // The test process runs the worker as the monitor itself, so the SIGTERM it sends goes to the
  // monitor and is forwarded.
  if (pid == 0) {
    execl(WorkerPath().c_str(), "safe_worker", "wait", nullptr);
    _exit(127);
  }
  // Gives the monitor time to fork its child before the signal arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // The child dies by SIGTERM, and the monitor then exits normally with 128 + SIGTERM.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << "the monitor exits with the worker's status";
}

}  // namespace
}  // namespace safe
