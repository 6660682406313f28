/*
 * Linux side of the peer checks. PeerOf takes a connection's credentials from SO_PEERCRED and its
 * executable from /proc; Allow lets root through and otherwise compares the peer's running
 * executable with the program named in the root-owned client record. CheckClashData then pins a
 * non-root start to the core of the peer's own bundle and to files inside the user's data
 * directory, rewrites the paths in the request with the checked ones and answers the FileOwner
 * that OpenTruncated and RemoveFile use.
 */
#include <fmt/format.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "pkgs/service/peer.h"

namespace service {
namespace fs = std::filesystem;

namespace {

std::string Resolved(const std::string& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  // canonical needs the path to exist, so any missing part gives an empty string.
  return ec ? std::string() : canonical.string();
}

std::string RegisteredClient(const std::string& record) {
  // A record that a non-root user could change names no client, and Allow then refuses every
  // non-root peer.
  if (!RootOwnedPath(record)) return {};
  std::ifstream in(record);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string PasswdDataDir(uid_t uid) {
  std::vector<char> buf(16384);
  passwd entry{}, *found = nullptr;
  // An unknown user gives an empty string, which CheckClashData rejects as no data directory.
  if (getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return fmt::format("{}/.local/share/VUSK", found->pw_dir);
}

// `path`, made absolute and resolved, when it lies inside `dir` (resolved).
std::optional<std::string> ResolvedInside(const std::string& path, const std::string& dir) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  // Resolving follows symbolic links, so the configuration folder must exist and its real location
  // must be inside; the directory itself (".") is allowed.
  std::string resolved = Resolved(path);
  if (resolved.empty()) return std::nullopt;
  auto relative = fs::path(resolved).lexically_relative(dir);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return resolved;
}

// `path` normalised, when it names something strictly beneath `dir`.
std::optional<std::string> NormalInside(const std::string& path, const std::string& dir) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  // Only lexical, since the files may not exist yet; "/d/../x" normalises to "/x" and, relative to
  // "/d", starts with "..", so it is rejected.
  auto normal = fs::path(path).lexically_normal();
  auto relative = normal.lexically_relative(dir);
  // A file cannot be the data directory itself, so "." is refused here.
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  return normal.string();
}

}  // namespace

errors::Result<Peer> PeerOf(int socket_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return errors::Errorf("peer credentials: {}", std::strerror(errno));
  }
  Peer peer{cred.pid, cred.uid, cred.gid, ""};
  std::error_code ec;
  // When the link cannot be read the peer keeps an empty exe.
  auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", cred.pid), ec);
  if (!ec) peer.exe = exe.string();
  return peer;
}

bool RootOwnedPath(const std::string& path) {
  std::string resolved = Resolved(path);
  if (resolved.empty()) return false;
  // Walks from the resolved path up to "/"; lstat is enough since the resolved path holds no
  // links.
  for (fs::path p = resolved;; p = p.parent_path()) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0 || st.st_uid != 0) return false;
    bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    // Group or other write access fails unless it is on a sticky folder above the path: for
    // /tmp/x, /tmp with mode 1777 passes, but /tmp/x writable by others fails.
    if (others_write && !(sticky_dir && p != fs::path(resolved))) return false;
    if (p == p.root_path()) return true;
  }
}

errors::Error PeerPolicy::Allow(const Peer& peer) const {
  if (peer.IsRoot()) return {};
  std::string client = RegisteredClient(client_record);
  if (client.empty()) return errors::Error("no registered client");
  struct stat want {
  }, got{};
  // Compared as files, so a path spelled differently still matches; the
  // peer's program is taken through /proc, as it runs now.
  if (stat(client.c_str(), &want) != 0 ||
      stat(fmt::format("/proc/{}/exe", peer.pid).c_str(), &got) != 0 || want.st_dev != got.st_dev ||
      want.st_ino != got.st_ino) {
    return errors::Errorf("peer {} is not the registered client", peer.exe);
  }
  // Checked only after the identity matched, so a renamed copy elsewhere still fails unless root
  // owns it.
  if (!RootOwnedPath(client)) return errors::Errorf("client {} is not root-owned", client);
  return {};
}

errors::Result<std::optional<FileOwner>> PeerPolicy::CheckClashData(const Peer& peer,
                                                                    ClashData& d) const {
  if (peer.IsRoot()) return std::optional<FileOwner>();
  // The core of the peer's own bundle: <bundle>/MacOS/orvik -> <bundle>/Resources/clash.
  std::string core =
      Resolved((fs::path(peer.exe).parent_path().parent_path() / "Resources" / "clash").string());
  if (core.empty() || Resolved(d.BinaryPath) != core) {
    return errors::Errorf("bin_path must be {}", core.empty() ? "the bundle's core" : core);
  }
  if (!RootOwnedPath(core)) return errors::Errorf("core {} is not root-owned", core);
  // An empty answer from data_dir_of resolves to empty too and is refused.
  std::string data_dir = Resolved(data_dir_of(peer.uid));
  if (data_dir.empty()) return errors::Error("no data directory for the user");
  auto config_dir = ResolvedInside(d.ConfigDir, data_dir);
  auto config_file = NormalInside(d.ConfigFile, data_dir);
  auto log_file = NormalInside(d.LogFile, data_dir);
  if (!config_dir || !config_file || !log_file) {
    return errors::Errorf("config_dir, config_file and log_file must be inside {}", data_dir);
  }
  // Later opens use these checked, resolved paths rather than the request's spelling.
  d.BinaryPath = core;
  d.ConfigDir = *config_dir;
  d.ConfigFile = *config_file;
  d.LogFile = *log_file;
  return std::optional<FileOwner>(FileOwner{peer.uid, peer.gid, data_dir});
}

PeerPolicy DefaultPeerPolicy() { return PeerPolicy{kClientRecordPath, PasswdDataDir}; }

}  // namespace service
