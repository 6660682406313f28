// Helpers shared by the core's integration tests: free ports, child
// programs with their output in a file, file reading, and digests of
// transferred data.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/net/asio.h"

// Declared so posix_spawnp passes this process's environment to each child.
extern char** environ;

namespace clash_test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using core::tcp;

// The hex SHA-256 of data, to compare large transfers.
inline std::string Sha256(const std::string& data) {
  // 32 digest bytes become 64 lowercase hex characters, high nibble first: byte 0xa5 gives "a5".
  unsigned char d[32];
  EVP_Digest(data.data(), data.size(), d, nullptr, EVP_sha256(), nullptr);
  static const char* x = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) out += {x[c >> 4], x[c & 15]};
  return out;
}

// Binds port 0 so the kernel picks a free port, then releases it when the acceptor goes out of
// scope.
inline uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

inline bool PortOpen(uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// Polls up to 100 times, 50 ms apart (about 5 s), until the port's reachability equals open.
inline bool WaitPort(uint16_t port, bool open) {
  for (int i = 0; i < 100; ++i) {
    if (PortOpen(port) == open) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

inline std::string ReadFile(const fs::path& p) {
  // Binary mode keeps the bytes unchanged, so digests of downloads match.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child program with its output in a file.
struct Child {
  pid_t pid = -1;
  Child() = default;
  // stdout opens the file truncated, and stderr is duplicated onto it, so both streams land in one
  // file. posix_spawnp searches PATH for argv[0]. If spawning fails, pid stays -1.
  Child(const std::vector<std::string>& argv, const fs::path& out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Reaps the child and returns its exit code, or -1 if it ended by signal. pid is reset so Stop
  // becomes a no-op.
  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // SIGTERM then reap. Does nothing for a child that never started or was already waited for.
  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    Wait();
  }
};

}  // namespace clash_test
