/*
 * Starts child processes with posix_spawnp from an argument vector. SpawnArgs turns a Command into
 * the argv and envp arrays. ExecOutput joins the child's standard output and error on one pipe,
 * and optionally feeds its input through another. It then reads to end of file, waits, and turns
 * the wait status into an error. StartDetached spawns the child into a new session and leaves a
 * detached thread to reap it.
 */
#include "pkgs/run/run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace run {
namespace {

// argv and envp storage for posix_spawn, built from the command.
struct SpawnArgs {
  // The string vectors own the text and argv and envp hold pointers into them, so the stores must
  // not change once the pointer arrays are built.
  std::vector<std::string> argv_store;
  std::vector<std::string> env_store;
  std::vector<char*> argv;
  std::vector<char*> envp;

  explicit SpawnArgs(const Command& c) {
    argv_store.push_back(c.program);
    argv_store.insert(argv_store.end(), c.args.begin(), c.args.end());
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      // Inherited variables that the command overrides are skipped, so each name appears once and
      // the command's value wins; for example, PATH in c.env replaces the inherited PATH.
      if (!c.env.contains(name)) env_store.push_back(entry);
    }
    for (const auto& [k, v] : c.env) env_store.push_back(k + "=" + v);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by signal 9 yields 137, following the shell convention; -1 covers a status that
  // is neither an exit nor a signal.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    // Interrupted writes are retried; any other error, or a write of zero bytes, stops quietly and
    // leaves the rest unsent.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

ExecResult ExecOutput(const Command& command) {
  ExecResult result;
  int out[2];
  int in[2] = {-1, -1};
  // Close-on-exec leaves only the dup2 copies in the child; otherwise the child would also hold
  // the write end of out, and the read loop below would never see end of file.
  if (pipe2(out, O_CLOEXEC) != 0 || (command.stdin_data && pipe2(in, O_CLOEXEC) != 0)) {
    result.error = errors::Errorf("pipe: {}", std::strerror(errno));
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  if (command.stdin_data) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    // Without input data the child reads /dev/null, so it sees end of input at once instead of
    // sharing the caller's standard input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  SpawnArgs args(command);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, command.program.c_str(), &actions, nullptr, args.argv.data(),
                        args.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end, or read would never return end of file after the child
  // exits.
  close(out[1]);
  if (in[0] >= 0) close(in[0]);
  if (rc != 0) {
    close(out[0]);
    if (in[1] >= 0) close(in[1]);
    result.error = errors::Errorf("exec: \"{}\": {}", command.program, std::strerror(rc));
    return result;
  }
  if (command.stdin_data) {
    // A child that does not read its input must not block us: ignore SIGPIPE here.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    WriteAll(in[1], *command.stdin_data);
    sigaction(SIGPIPE, &previous, nullptr);
    close(in[1]);
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file arrives once every copy of the write end is closed, normally when the child and
    // any processes it started have exited.
    if (n <= 0) break;
    result.text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int code = DecodeStatus(status);
  if (code != 0) {
    result.error = WIFSIGNALED(status) ? errors::Errorf("signal: {}", strsignal(WTERMSIG(status)))
                                       : errors::Errorf("exit status {}", code);
  }
  return result;
}

errors::Error StartDetached(const Command& command) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own, so that the child outlives our terminal and group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  SpawnArgs args(command);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, command.program.c_str(), nullptr, &attr, args.argv.data(),
                        args.envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return errors::Errorf("exec: \"{}\": {}", command.program, std::strerror(rc));
  // Reap it from a thread of its own so it does not linger as a zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace run
