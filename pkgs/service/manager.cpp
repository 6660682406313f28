/*
 * Starts and supervises the one proxy-core process. Start, holding the exclusive lock, kills any
 * recorded core, writes the profile and empties the log through OpenTruncated, spawns the core and
 * records it under a new generation number. Each start then launches two background tasks: one
 * waits on the client through a ProcessWatch and kills that core (and stops DNS blocking) when the
 * client ends; the other waits for the core and calls OnCoreExit, which drops the record and
 * configuration only if no newer start came since. CoreProcess reaps under its mutex so Kill never
 * signals a reused id.
 */
#include "pkgs/service/manager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkgs/logging/logging.h"
#include "pkgs/safe/safe.h"

extern char** environ;

namespace service {
namespace {

// The start time of a process in clock ticks since boot, or 0 when gone.
unsigned long long StartTime(int64_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself contain spaces or ')', so the last ')'
  // marks its end; a missing /proc file reads as empty and yields 0.
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  // Skipping ") " leaves the state as the first word: for "12 (a b) S 1 ..." the stream starts at
  // "S", field 3.
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string field;
  // Fields from the state (3rd) on; the start time is the 22nd.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return std::stoull(field);
  }
  return 0;
}

errors::Error WriteAll(int fd, const std::string& text) {
  size_t off = 0;
  // Loops over short writes and retries writes interrupted by a signal.
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Errorf("write: {}", std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  return {};
}

errors::Result<pid_t> SpawnCore(const ClashData& d, int log_fd) {
  std::vector<std::string> words = {d.BinaryPath, "-m",
                                    "-d",         d.ConfigDir,
                                    "-f",         d.ConfigFile,
                                    "-ext-ctl",   fmt::format("127.0.0.1:{}", d.ManagementPort),
                                    "-secret",    d.ManagementPassword};
  std::vector<char*> argv;
  // The pointers refer into `words`, which lives until posix_spawn has returned.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  posix_spawn_file_actions_addopen(&io, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&io, log_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&io, log_fd, STDERR_FILENO);
  // Nothing of the daemon (its socket, clients' connections) leaks into the core.
  posix_spawn_file_actions_addclosefrom_np(&io, STDERR_FILENO + 1);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, d.BinaryPath.c_str(), &io, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&io);
  // posix_spawn answers the error number itself rather than setting errno.
  if (rc != 0) return errors::Errorf("fork/exec {}: {}", d.BinaryPath, std::strerror(rc));
  return pid;
}

}  // namespace

errors::Result<std::shared_ptr<ProcessWatch>> ProcessWatch::Open(int64_t pid) {
  auto not_found = [](const char* why) {
    return errors::Wrap(errors::Error(why), "wait pid new process");
  };
  if (pid <= 0) return not_found("process not found");
  // A pidfd stays bound to this very process, so a later reuse of the id cannot confuse Wait.
  long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd >= 0) {
    return std::shared_ptr<ProcessWatch>(new ProcessWatch(pid, static_cast<int>(fd), 0));
  }
  // Only a kernel without pidfd_open falls back to the start time; any other failure, such as no
  // such process, fails the open.
  if (errno != ENOSYS) return not_found(std::strerror(errno));
  unsigned long long started = StartTime(pid);
  if (started == 0) return not_found("process not found");
  return std::shared_ptr<ProcessWatch>(new ProcessWatch(pid, -1, started));
}

ProcessWatch::~ProcessWatch() {
  if (fd_ >= 0) close(fd_);
}

void ProcessWatch::Wait() {
  if (fd_ >= 0) {
    // A pidfd becomes readable when its process ends.
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  while (StartTime(pid_) == start_time_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

errors::Error WaitPid(int64_t pid) {
  auto watch = ProcessWatch::Open(pid);
  if (!watch.ok()) return watch.error();
  (*watch)->Wait();
  return {};
}

void CoreProcess::Kill() {
  std::lock_guard guard(mu_);
  // Taking mu_ keeps this from running between the reaping in Wait and the setting of exited_.
  if (!exited_) kill(pid_, SIGKILL);
}

void CoreProcess::Wait() {
  siginfo_t info{};
  // Learn of the end without reaping, so that Kill never hits a reused id.
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard guard(mu_);
  int status = 0;
  // Reaped only under mu_, together with exited_, so Kill sees either a live or zombie process or
  // the flag.
  waitpid(pid_, &status, 0);
  exited_ = true;
}

ClashManger::ClashManger(std::shared_ptr<dnsblock::DnsBlock> blocker)
    : blocker_(std::move(blocker)) {}

void ClashManger::StopLocked() {
  // Only sends the signal; the core's exit watcher reaps it later.
  if (record_) record_->process->Kill();
  record_.reset();
}

void ClashManger::Stop() {
  std::unique_lock guard(lock_);
  StopLocked();
}

std::optional<ClashData> ClashManger::Data() const {
  std::shared_lock guard(lock_);
  if (!record_) return std::nullopt;
  return record_->data;
}

pid_t ClashManger::CorePid() const {
  std::shared_lock guard(lock_);
  return record_ ? record_->process->pid() : 0;
}

errors::Error ClashManger::Start(const ClashData* data, const std::optional<FileOwner>& owner) {
  if (data == nullptr) return errors::Error("nil clash data");
  // Copied before locking, so the caller's object may change or go away once Start returns.
  const ClashData d = *data;
  std::unique_lock guard(lock_);
  // Runs before any file is touched, so a failure below leaves nothing recorded and the old core
  // killed.
  StopLocked();
  if (!d.Profile.empty()) {
    auto config = OpenTruncated(d.ConfigFile, 0644, owner);
    if (!config.ok()) return config.error();
    auto err = WriteAll(*config, d.Profile);
    close(*config);
    if (err) return errors::Wrap(err, d.ConfigFile);
  }
  auto log = OpenTruncated(d.LogFile, 0666, owner);
  if (!log.ok()) return log.error();
  auto pid = SpawnCore(d, *log);
  // The child holds its own duplicate of the log descriptor, so the daemon's copy can close at
  // once.
  close(*log);
  if (!pid.ok()) {
    safe::CaptureError(errors::Trace(pid.error()));
    return pid.error();
  }
  auto process = std::make_shared<CoreProcess>(*pid);
  // Each start gets a fresh number that its exit watcher later compares against the newest.
  uint64_t generation = ++generation_;
  record_ = Record{process, d, generation};

  // Tells the exit watcher whether the client ended; it is also set when the client watch could
  // not be opened, and the configuration file is then kept when the core exits.
  auto client_gone = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<ClashManger> self = weak_from_this();
  // Opened now, not on the watcher's thread: a client that ends right after
  // this start must still be noticed.
  auto client = ProcessWatch::Open(d.Process);
  // Without a watch the task only logs and returns, so no kill or DNS stop happens.
  safe::StartSafe([process, client_gone, blocker = blocker_, client] {
    errors::Error err = client.error();
    if (client.ok()) (*client)->Wait();
    logging::Infof("wait pid exied: {}", err ? err.message() : "<nil>");
    client_gone->store(true);
    if (err) return;
    // This core, not whatever is recorded now.
    process->Kill();
    if (blocker) (void)blocker->Stop();
  });
  // Holds only a weak reference, so a destroyed manager is not kept alive and its exit handling is
  // skipped.
  safe::StartSafe([process, client_gone, self, d, generation, owner] {
    process->Wait();
    if (auto manager = self.lock()) manager->OnCoreExit(d, generation, client_gone->load(), owner);
    logging::Infof("clash exited");
  });
  return {};
}

void ClashManger::OnCoreExit(const ClashData& data, uint64_t generation, bool client_gone,
                             const std::optional<FileOwner>& owner) {
  std::unique_lock guard(lock_);
  // A newer start owns the record and may use the same configuration file.
  if (generation != generation_) return;
  // A core ended through its client keeps its configuration for the next run; any other end
  // deletes it.
  if (!client_gone) {
    (void)RemoveFile(data.ConfigFile, owner);
  }
  // Stop may already have cleared the record.
  if (record_ && record_->generation == generation) record_.reset();
}

}  // namespace service
