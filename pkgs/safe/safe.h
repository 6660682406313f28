// Crash reporting (Sentry envelope protocol over libcurl), the process
// monitor that reports an unrecoverable failure of the program, and a task
// starter that reports instead of crashing.
//
// One asynchronous reporting client per process, set up by InitSentry before
// anything else. Without it (or with an empty endpoint) every call here is a
// cheap no-op, so modules may report freely.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkgs/errors/errors.h"

namespace safe {

// The endpoint of this build (a DSN); the environment variable
// "VUSK_SENTRY_DSN" overrides the build setting when it is set.
std::string ConfiguredDsn();

struct Breadcrumb {
  std::string category;  // "log", "http", ...
  std::string level;     // "fatal", "error", "warning", "info", "debug"
  std::string message;
  std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
  std::map<std::string, std::string> data;
};

struct Attachment {
  std::string filename;
  std::string content_type;
  std::string data;
};

// The HTTP request a report was made during (control API calls).
struct RequestInfo {
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string body;
};

// One report. Either an error (with its stack when it has one) or a message.
struct Event {
  std::string level = "error";
  std::string message;  // for messages
  errors::Error error;  // for errors
  std::map<std::string, std::string> tags;
  nlohmann::json extra = nlohmann::json::object();
  std::vector<Attachment> attachments;
};

// A reporting client. Thread-safe.
class Client {
 public:
  virtual ~Client() = default;
  // Queues (or, for the synchronous client, sends) an event with the
  // process scope: user, breadcrumbs, tags, contexts and the current request.
  virtual void Capture(Event event) = 0;
  // Waits until queued events are delivered or `limit` has passed.
  // Returns true when everything queued was handed over.
  virtual bool Flush(std::chrono::milliseconds limit) = 0;
};

// Sets up the process-wide client with the component name ("main",
// "service", ...). An unusable endpoint is logged as "sentry.Init: %s" and
// reporting stays off.
void InitSentry(const std::string& component);

// The process-wide client (a no-op client before InitSentry).
Client& Hub();

// The synchronous client: made once per process with the first caller's
// component name; each Capture blocks until delivered or 30 seconds passed.
Client& GetSyncSentry(const std::string& component);

// Shorthands on the process-wide client.
void CaptureError(const errors::Error& err);
void CaptureMessage(const std::string& message);
bool Flush(std::chrono::milliseconds limit);

// Process scope.
void SetUserEmail(const std::string& email);  // empty clears it
std::string UserEmail();
void AddBreadcrumb(Breadcrumb crumb);  // the newest 100 are kept

// While alive, reports made on this thread carry `request`.
class RequestScope {
 public:
  explicit RequestScope(RequestInfo request);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  std::optional<RequestInfo> previous_;
};

// The contexts "os" and "device" of this machine, computed once.
nlohmann::json ContextInfo();

// Builds the event JSON as it is sent (exposed for tests and the debug report).
nlohmann::json BuildEventJson(const Event& event, const std::string& component);

// Turns the current exception (inside a catch block) into an error with the
// text of the exception.
errors::Error CurrentExceptionError();

// Runs `task` on a new thread. An exception escaping it is reported and logged
// and ends only that task.
void StartSafe(std::function<void()> task);

// Starts the process monitor. In the first process this re-runs the program
// as a watched child and never returns: it passes input and output through,
// forwards SIGINT/SIGTERM/SIGHUP to the child, watches the child's error
// output for the failure text of an uncaught exception or a fatal signal, and
// when the child ends reports that output ("Panic handler capture event" with
// the attachment "output.log"), flushes, and exits with the child's status
// (128 + signal number when the child was killed by a signal). In the child
// it installs the failure printers and returns at once. `argv` is main's.
void InitPanicHandler(char** argv);

// True in the watched child.
bool IsMonitoredChild();

// What the monitor does with a failure output: one event "Panic handler
// capture event" with the attachment "output.log", then a flush (10 s).
void PanicHandler(const std::string& output);

// The failure output in a child's error output: everything from the first
// line that starts with "panic: " or "fatal error: " on; empty if none.
std::string FindFailureOutput(const std::string& error_output);

// The environment variable that marks the watched child.
inline constexpr const char* kMonitorChildEnv = "VUSK_MONITORED_CHILD";

// Installs std::terminate and fatal-signal handlers that print
// "panic: <what>" / "fatal error: signal <n> (<name>)" followed by a stack to
// the standard error the process had when this was called (and to the
// current one). InitPanicHandler calls it in the child.
void InstallFailurePrinters();

}  // namespace safe
