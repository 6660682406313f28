// Opening the files of a start with a user's rights. The opening runs on a
// short-lived thread whose file-system identity (fsuid, fsgid, no
// supplementary groups) is the user's: on Linux these are per thread, so the
// rest of the daemon stays root. openat2 keeps the path beneath the data
// directory and refuses every symbolic link on the way.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "pkgs/service/manager.h"

namespace service {
namespace {

errors::Result<int> OpenBeneath(const std::string& dir, const std::string& relative, uint64_t flags,
                                mode_t perm) {
  int dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return errors::Errorf("open {}: {}", dir, std::strerror(errno));
  open_how how{};
  how.flags = flags | O_NOFOLLOW | O_CLOEXEC;
  how.mode = perm;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how);
  int saved = errno;
  close(dir_fd);
  if (fd < 0) return errors::Errorf("open {}/{}: {}", dir, relative, std::strerror(saved));
  return static_cast<int>(fd);
}

namespace fs = std::filesystem;

// `path` relative to the owner's data directory, or empty when outside it.
fs::path Inside(const std::string& path, const FileOwner& owner) {
  fs::path relative = fs::path(path).lexically_normal().lexically_relative(owner.data_dir);
  if (relative.empty() || *relative.begin() == ".." || relative == ".") return {};
  return relative;
}

// Runs `work` on a thread whose file-system identity is the owner's.
errors::Error AsOwner(const FileOwner& owner, const std::function<errors::Error()>& work) {
  errors::Error result;
  std::thread([&] {
    // Raw system calls: the C library would apply these to every thread.
    // setfsuid and setfsgid answer the previous value; asking with -1 tells
    // whether the change took.
    long groups = syscall(SYS_setgroups, 0, nullptr);
    syscall(SYS_setfsgid, owner.gid);
    syscall(SYS_setfsuid, owner.uid);
    if (groups != 0 || static_cast<gid_t>(syscall(SYS_setfsgid, -1)) != owner.gid ||
        static_cast<uid_t>(syscall(SYS_setfsuid, -1)) != owner.uid) {
      result = errors::Errorf("take the identity of uid {}", owner.uid);
      return;
    }
    result = work();
  }).join();
  return result;
}

}  // namespace

errors::Result<int> OpenTruncated(const std::string& path, mode_t perm,
                                  const std::optional<FileOwner>& owner) {
  if (!owner) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
    if (fd < 0) return errors::Errorf("open {}: {}", path, std::strerror(errno));
    return fd;
  }
  fs::path relative = Inside(path, *owner);
  if (relative.empty()) return errors::Errorf("{} is not inside {}", path, owner->data_dir);
  int fd = -1;
  auto err = AsOwner(*owner, [&]() -> errors::Error {
    auto opened =
        OpenBeneath(owner->data_dir, relative.string(), O_WRONLY | O_CREAT | O_TRUNC, perm);
    if (!opened.ok()) return opened.error();
    fd = *opened;
    return {};
  });
  if (err) return err;
  return fd;
}

errors::Error RemoveFile(const std::string& path, const std::optional<FileOwner>& owner) {
  if (!owner) {
    if (unlink(path.c_str()) != 0)
      return errors::Errorf("remove {}: {}", path, std::strerror(errno));
    return {};
  }
  fs::path relative = Inside(path, *owner);
  if (relative.empty()) return errors::Errorf("{} is not inside {}", path, owner->data_dir);
  return AsOwner(*owner, [&]() -> errors::Error {
    fs::path parent = relative.parent_path();
    auto dir = OpenBeneath(owner->data_dir, parent.empty() ? "." : parent.string(),
                           O_PATH | O_DIRECTORY, 0);
    if (!dir.ok()) return dir.error();
    int rc = unlinkat(*dir, relative.filename().c_str(), 0);
    int saved = errno;
    close(*dir);
    if (rc != 0) return errors::Errorf("remove {}: {}", path, std::strerror(saved));
    return {};
  });
}

}  // namespace service
