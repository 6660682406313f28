/*
 * Drives macOS DNS settings through external programs. The networksetup listing is parsed into
 * services, and each one is kept only if `netstat -nr | grep <device>` finds a line containing
 * "default". The names of the kept services are the ones whose servers are read and written with
 * networksetup. The pipeline is built from posix_spawnp and two pipes instead of a shell, so
 * service and device names reach the programs as plain arguments. GetServers and SetServers report
 * no errors: a failed read yields no servers, and a failed write is ignored.
 */
#include "pkgs/dnsblock/dnsblock_darwin.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "pkgs/logging/logging.h"
#include "pkgs/run/run.h"

// Both spawned programs inherit this environment.
extern char** environ;

namespace dnsblock {
namespace {

// Only the second program's exit status is recorded. The first program is reaped, but its status
// is discarded.
struct PipelineOutput {
  std::string text;
  bool second_succeeded = false;
};

// The pointers point into `words`, which must outlive the returned vector and must not be resized.
// The list ends with the null pointer that exec requires.
std::vector<char*> Argv(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return argv;
}

int WaitStatus(pid_t pid) {
  int status = 0;
  // Retries only when a signal interrupts the wait. On any other failure, status keeps its initial
  // 0.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Runs `first | second`: the first program's output feeds the second's input
// directly; the second's output and error are collected.
errors::Result<PipelineOutput> RunPipeline(std::vector<std::string> first,
                                           std::vector<std::string> second) {
  int link[2], out[2];
  // O_CLOEXEC keeps these pipe ends out of both children, except where the dup2 actions copy them
  // onto standard descriptors. The copies do not carry the flag, so grep holds no stray writer of
  // its own input and can see end of file.
  if (pipe2(link, O_CLOEXEC) != 0) return errors::Errorf("pipe: {}", std::strerror(errno));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(link[0]);
    close(link[1]);
    return errors::Errorf("pipe: {}", std::strerror(errno));
  }
  posix_spawn_file_actions_t first_io, second_io;
  posix_spawn_file_actions_init(&first_io);
  // The first program reads /dev/null and writes into link. The second program reads link and
  // writes both output and errors into out.
  posix_spawn_file_actions_addopen(&first_io, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&first_io, link[1], STDOUT_FILENO);
  posix_spawn_file_actions_init(&second_io);
  posix_spawn_file_actions_adddup2(&second_io, link[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&second_io, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&second_io, out[1], STDERR_FILENO);
  auto first_argv = Argv(first);
  auto second_argv = Argv(second);
  pid_t first_pid = -1, second_pid = -1;
  int rc1 =
      posix_spawnp(&first_pid, first[0].c_str(), &first_io, nullptr, first_argv.data(), environ);
  int rc2 = posix_spawnp(&second_pid, second[0].c_str(), &second_io, nullptr, second_argv.data(),
                         environ);
  posix_spawn_file_actions_destroy(&first_io);
  posix_spawn_file_actions_destroy(&second_io);
  // The parent must close its own writers before reading. Otherwise read on out[0] would never see
  // end of file, because the parent itself still holds a write end.
  close(link[0]);
  close(link[1]);
  close(out[1]);
  PipelineOutput result;
  char buf[4096];
  for (;;) {
    // Reads until end of file, which comes once the second program and everything sharing its
    // output have exited.
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  // Both children are reaped before returning, even when the other one failed to spawn.
  if (rc1 == 0) WaitStatus(first_pid);
  if (rc2 == 0) {
    int status = WaitStatus(second_pid);
    result.second_succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // rc1 and rc2 hold the error numbers posix_spawnp returned, not errno. They are reported only
  // after reaping.
  if (rc1 != 0) return errors::Errorf("exec: \"{}\": {}", first[0], std::strerror(rc1));
  if (rc2 != 0) return errors::Errorf("exec: \"{}\": {}", second[0], std::strerror(rc2));
  return result;
}

}  // namespace

std::vector<NetworkType> ParseFromText(const std::string& text) {
  // An enabled entry is "(N) name", followed on the next line by "(Hardware Port: port, Device:
  // dev)". "(*) Bluetooth PAN" has no digits, so it never matches. The lazy groups end at the line
  // break and at ", Device:".
  static const std::regex kEntry(R"(\(\d+\)\s(.+?)\n\(Hardware\sPort:\s(.+?), Device:\s(.+?)\))");
  std::vector<NetworkType> found;
  for (std::sregex_iterator it(text.begin(), text.end(), kEntry), end; it != end; ++it) {
    found.push_back(NetworkType{(*it)[1].str(), (*it)[2].str(), (*it)[3].str()});
  }
  return found;
}

errors::Error darwinDnsBlocker::TestNetwork(const NetworkType& network) {
  // grep gets only the device name, so every routing line mentioning en0 comes back, and the
  // search for "default" below runs over all of them.
  auto piped = RunPipeline({tools_.netstat, "-nr"}, {tools_.grep, network.Device});
  if (!piped.ok()) return piped.error();
  // grep exits non-zero when no line mentions the device at all.
  if (!piped->second_succeeded) return errors::Error("exit status 1");
  // A device with only non-default routes, such as en7 with its 169.254 line in the tests, passes
  // grep but fails here.
  if (piped->text.find("default") == std::string::npos) {
    return errors::Error("testNetwork failed");
  }
  return {};
}

errors::Result<std::vector<NetworkType>> darwinDnsBlocker::NetworkTypes() {
  auto listed = run::ExecOutput(run::Command(tools_.networksetup, {"-listnetworkserviceorder"}));
  if (listed.error) return errors::Trace(listed.error);
  std::vector<NetworkType> kept;
  std::vector<std::string> names;
  for (auto& network : ParseFromText(listed.text)) {
    // An Error that converts to true is a failure. Here it only leaves this service out of the
    // result.
    if (TestNetwork(network)) continue;  // a failed test only drops the service
    names.push_back(network.Name);
    kept.push_back(std::move(network));
  }
  logging::Infof("network interfaces {}", FormatList(names));
  return kept;
}

errors::Result<std::vector<std::string>> darwinDnsBlocker::ActiveServices() {
  auto networks = NetworkTypes();
  if (!networks.ok()) return networks.error();
  std::vector<std::string> names;
  for (const auto& n : *networks) names.push_back(n.Name);
  return names;
}

Servers darwinDnsBlocker::GetServers(const std::string& service) {
  auto read = run::ExecOutput(run::Command(tools_.networksetup, {"-getdnsservers", service}));
  // A failed command and empty output both count as no servers. networksetup's "There aren't any
  // DNS Servers set" line is dropped by IsIpAddress.
  if (read.error || read.text.empty()) return {};
  return SplitFilter(read.text, "\n", IsIpAddress);
}

void darwinDnsBlocker::SetServers(const Servers& servers, const std::string& service) {
  std::vector<std::string> args = {"-setdnsservers", service};
  if (servers.empty()) {
    // "empty" is the networksetup argument that clears the list. The tests expect a service with
    // no saved servers to be restored this way.
    args.push_back("empty");
  } else {
    args.insert(args.end(), servers.begin(), servers.end());
  }
  (void)run::ExecOutput(run::Command(tools_.networksetup, args));
}

}  // namespace dnsblock
