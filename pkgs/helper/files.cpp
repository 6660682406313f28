/*
 * Copies a file by removing the destination, creating it anew and streaming bytes through a 64 KiB
 * buffer. Reads and writes interrupted by signals are retried, and short writes are continued. Fd
 * closes both descriptors on every return path.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkgs/helper/helper.h"

namespace helper {
namespace {

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

errors::Error CopyFile(const std::string& source, const std::string& destination) {
  struct stat st {};
  // lstat makes a symbolic link at the destination count as present, so the link itself is removed
  // rather than written through.
  if (::lstat(destination.c_str(), &st) == 0) {
    if (::unlink(destination.c_str()) != 0) {
      return errors::Errorf("remove {}: {}", destination, std::strerror(errno));
    }
  } else if (errno != ENOENT) {
    return errors::Errorf("stat {}: {}", destination, std::strerror(errno));
  }
  Fd out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777)};
  if (out.fd < 0) return errors::Errorf("open {}: {}", destination, std::strerror(errno));
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return errors::Errorf("open {}: {}", source, std::strerror(errno));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Errorf("read {}: {}", source, std::strerror(errno));
    // A read of zero bytes is the end of the source.
    if (n == 0) break;
    // Handles short writes: with n = 100 and a first write of 60, off becomes 60 and the next
    // write sends the last 40 bytes.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errors::Errorf("write {}: {}", destination, std::strerror(errno));
      off += w;
    }
  }
  return {};
}

}  // namespace helper
