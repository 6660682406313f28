/*
 * Small process helpers: a free loopback TCP port, a random hex secret and a detached restart of
 * the program.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "pkgs/helper/helper.h"
#include "pkgs/logging/logging.h"
#include "pkgs/run/run.h"

namespace helper {

uint16_t PickPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) logging::Fatalf("pick port: {}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // Port 0 lets the kernel choose a free port, which getsockname reads back. The socket is closed
  // before returning, so the number is free at that moment but not held.
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is saved because close may overwrite it.
    int err = errno;
    ::close(fd);
    logging::Fatalf("pick port: {}", std::strerror(err));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string GeneratePassword() {
  unsigned char b[16];
  std::ifstream random("/dev/urandom", std::ios::binary);
  if (!random.read(reinterpret_cast<char*>(b), sizeof b)) {
    logging::Fatalf("generate password: cannot read the random source");
  }
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // Each byte becomes two lower-case hex digits, high nibble first, so the result is always 32
  // characters.
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

void Restart() {
  // Starts a new detached copy of the same executable with no arguments; this process keeps
  // running, and a failure is only logged.
  auto err = run::StartDetached({GetExePath(), {}});
  if (err) logging::Errorf("restart: {}", err);
}

}  // namespace helper
