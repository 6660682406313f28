/*
 * Runs the Python crash receiver as a child process for tests and talks to it over loopback HTTP.
 * The constructor forks, starts python3 on the script with port 0, and reads the child's first
 * stdout line, "listening on N", to learn the port. Dsn, Received, WaitFor and Clear all build
 * URLs from that port. The destructor sends SIGTERM and reaps the child.
 */
#include "tools/dev/crash_receiver.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "pkgs/http/http.h"

#ifndef VUSK_SOURCE_DIR
#error "VUSK_SOURCE_DIR must name the repository root"
#endif

namespace devtools {

CrashReceiver::CrashReceiver() {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    // The child's stdout goes into the pipe, which is where the parent reads the listening line.
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    std::string script = std::string(VUSK_SOURCE_DIR) + "/tools/dev/crash_receiver.py";
    execlp("python3", "python3", script.c_str(), "--port", "0", nullptr);
    // This is reached only when exec fails. The child then exits without writing, so the parent's
    // fgets sees end of file and throws.
    _exit(127);
  }
  // The parent must close its write end, or fgets would never see end of file when the child dies
  // silently.
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  char line[128] = {0};
  if (!fgets(line, sizeof line, in) || std::sscanf(line, "listening on %d", &port_) != 1) {
    fclose(in);
    throw std::runtime_error("crash receiver did not start");
  }
  fclose(in);
}

CrashReceiver::~CrashReceiver() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string CrashReceiver::Dsn() const {
  return "http://publickey@127.0.0.1:" + std::to_string(port_) + "/42";
}

nlohmann::json CrashReceiver::Received() const {
  http::Client client({.timeout = std::chrono::seconds(5)});
  auto r = client.Do({"GET", "http://127.0.0.1:" + std::to_string(port_) + "/received", {}, ""});
  if (!r.ok()) throw std::runtime_error(r.error().message());
  return nlohmann::json::parse(r->body);
}

nlohmann::json CrashReceiver::WaitFor(size_t count, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto got = Received();
    // The deadline is checked after each fetch, so one more fetch happens after time runs out. The
    // last list is returned even when it holds fewer than count, and the caller must check its
    // size. Fetches repeat every 50 ms.
    if (got.size() >= count || std::chrono::steady_clock::now() > deadline) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void CrashReceiver::Clear() const {
  http::Client client({.timeout = std::chrono::seconds(5)});
  (void)client.Do({"DELETE", "http://127.0.0.1:" + std::to_string(port_) + "/received", {}, ""});
}

}  // namespace devtools
