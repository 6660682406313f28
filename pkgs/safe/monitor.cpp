/*
 * Runs the program as a watched child. The first process re-executes itself with a marker variable
 * and relays the child's error output through a pipe while keeping its tail. When the child ends,
 * it reports any failure text found and exits with the child's status. In the child, terminate and
 * fatal-signal handlers print that failure text and a stack to the saved pipe descriptor.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "pkgs/logging/logging.h"
#include "pkgs/safe/safe.h"

namespace safe {
namespace {

constexpr size_t kMaxFailureOutput = 1 << 20;

// Where failure text goes in the child: the error output the monitor reads,
// saved before the log file takes over descriptor 2.
int g_failure_fd = -1;
// Set before failure text is written, so a fatal signal raised while printing does not print
// again.
volatile sig_atomic_t g_failing = 0;
volatile pid_t g_child = -1;

// Retries after EINTR and gives up silently on an error or a zero-byte write.
void WriteFd(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Writes to the monitor's pipe and, when it differs, to the current error
// output (the log file), so the failure is in both places.
void WriteFailure(const std::string& text) {
  if (g_failure_fd >= 0) WriteFd(g_failure_fd, text.data(), text.size());
  struct stat a {
  }, b{};
  // Also writes to the current standard error unless it is the same file (same device and inode)
  // as the saved descriptor, so nothing appears twice.
  if (g_failure_fd < 0 || fstat(g_failure_fd, &a) != 0 || fstat(STDERR_FILENO, &b) != 0 ||
      a.st_ino != b.st_ino || a.st_dev != b.st_dev) {
    WriteFd(STDERR_FILENO, text.data(), text.size());
  }
}

std::string StackText() {
  return boost::stacktrace::to_string(boost::stacktrace::stacktrace(2, 64));
}

void OnTerminate() {
  g_failing = 1;
  std::string what = "terminate called without an active exception";
  if (auto current = std::current_exception()) {
    what = CurrentExceptionError().message();
  }
  // SIGABRT goes back to its default before abort, so OnFatalSignal prints no second report and
  // the child dies by SIGABRT, which the monitor turns into 128 + SIGABRT.
  WriteFailure("panic: " + what + "\n\n" + StackText());
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

// Restores the default action and re-raises, so the child ends by the same signal and the monitor
// sees it in the wait status.
void OnFatalSignal(int sig) {
  if (!g_failing) {
    g_failing = 1;
    WriteFailure(std::string("fatal error: signal ") + std::to_string(sig) + " (" + strsignal(sig) +
                 ")\n\n" + StackText());
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void ForwardSignal(int sig) {
  if (g_child > 0) ::kill(g_child, sig);
}

[[noreturn]] void RunMonitor(char** argv) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    CaptureError(errors::Trace(errors::Errorf("monitor pipe: {}", std::strerror(errno))));
    Flush(std::chrono::seconds(10));
    std::abort();
  }
  // Termination requests go to the child; the handlers are in place before it
  // exists (exec puts the child's back to the defaults).
  struct sigaction forward {};
  // No SA_RESTART is set, so a forwarded signal can interrupt the read below with EINTR, which the
  // loop retries.
  forward.sa_handler = ForwardSignal;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &forward, nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    CaptureError(errors::Trace(errors::Errorf("monitor fork: {}", std::strerror(errno))));
    Flush(std::chrono::seconds(10));
    std::abort();
  }
  // In the child the pipe's write end becomes descriptor 2, and dup2 clears close-on-exec on that
  // copy; exec tries the running binary first, then argv[0] via PATH, and exits 127 if both fail.
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::setenv(kMonitorChildEnv, "1", 1);
    ::execv("/proc/self/exe", argv);
    ::execvp(argv[0], argv);
    _exit(127);
  }
  // Closing the monitor's copy of the write end lets read return 0 once every holder of the
  // child's descriptor 2 is gone; ignoring SIGPIPE keeps a closed standard error from killing the
  // monitor.
  g_child = pid;
  ::close(pipe_fds[1]);
  ::signal(SIGPIPE, SIG_IGN);

  // Pass the child's error output through while keeping what may be failure text.
  std::string seen;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    WriteFd(STDERR_FILENO, buf, static_cast<size_t>(n));
    seen.append(buf, static_cast<size_t>(n));
    // Keeps memory bounded: once more than 2 MiB is held, only the newest 1 MiB stays.
    if (seen.size() > 2 * kMaxFailureOutput) seen.erase(0, seen.size() - kMaxFailureOutput);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string failure = FindFailureOutput(seen);
  if (!failure.empty()) PanicHandler(failure);
  if (WIFSIGNALED(status)) _exit(128 + WTERMSIG(status));
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

errors::Error CurrentExceptionError() {
  try {
    // Rethrows the active exception; outside a catch block this calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return errors::Error(e.what());
  } catch (...) {
    return errors::Error("unknown exception");
  }
}

void StartSafe(std::function<void()> task) {
  std::thread([task = std::move(task)] {
    try {
      task();
    } catch (...) {
      auto err = errors::Trace(CurrentExceptionError());
      CaptureError(err);
      logging::Errorf("task failed: {}", err);
    }
  }).detach();
}

std::string FindFailureOutput(const std::string& error_output) {
  for (const char* marker : {"panic: ", "fatal error: "}) {
    if (error_output.rfind(marker, 0) == 0) return error_output;
  }
  size_t best = std::string::npos;
  for (const char* marker : {"\npanic: ", "\nfatal error: "}) {
    // Otherwise the earliest marker after a newline wins, and the result leaves out that newline.
    best = std::min(best, error_output.find(marker));
  }
  return best == std::string::npos ? "" : error_output.substr(best + 1);
}

void PanicHandler(const std::string& output) {
  Event event;
  event.level = "fatal";
  event.message = "Panic handler capture event";
  event.attachments.push_back({"output.log", "text/plain", output});
  Hub().Capture(std::move(event));
  Flush(std::chrono::seconds(10));
}

bool IsMonitoredChild() { return std::getenv(kMonitorChildEnv) != nullptr; }

void InstallFailurePrinters() {
  // Copies the pipe to a descriptor numbered 3 or higher before anything replaces descriptor 2.
  g_failure_fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  std::set_terminate(OnTerminate);
  // An alternate stack lets the handler run after a stack overflow.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, nullptr);
  struct sigaction fatal {};
  fatal.sa_handler = OnFatalSignal;
  fatal.sa_flags = SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &fatal, nullptr);
}

void InitPanicHandler(char** argv) {
  if (IsMonitoredChild()) {
    InstallFailurePrinters();
    return;
  }
  RunMonitor(argv);
}

}  // namespace safe
