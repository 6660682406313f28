// Who may talk to the daemon, and what a non-root client may ask for.
//
// The socket is open to every local user, so each connection's peer is
// checked before a request is read: root is trusted as root; any other peer
// must be a process whose executable is the registered client program (the
// `orvik` of the bundle the daemon was installed from, named in a root-owned
// file written at installation). Everything else is closed unanswered.
//
// A client that is not root may only start the core `clash` of its own
// bundle, with its files inside its own data directory (see FileOwner).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "pkgs/errors/errors.h"
#include "pkgs/service/manager.h"
#include "pkgs/service/service.h"

namespace service {

struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string exe;  // the peer's executable, resolved
  bool IsRoot() const { return uid == 0; }
};

// The peer of a connected Unix-domain socket (SO_PEERCRED on Linux).
errors::Result<Peer> PeerOf(int socket_fd);

// True when `path` and every folder above it belong to root and cannot be
// changed by anybody else (a folder with the sticky bit, such as /tmp, may be
// writable by all: others cannot replace root's entries in it).
bool RootOwnedPath(const std::string& path);

struct PeerPolicy {
  // The root-owned file naming the registered client program.
  std::string client_record;
  // The data directory of a user (the user's home from the password
  // database, then the platform's data folder).
  std::function<std::string(uid_t)> data_dir_of;

  // No error when the peer may be served.
  errors::Error Allow(const Peer& peer) const;

  // For a non-root peer: checks `d` (core of its own bundle, files inside its
  // data directory), puts resolved paths into it and answers the owner its
  // files are written for. For root: no owner, `d` unchanged.
  errors::Result<std::optional<FileOwner>> CheckClashData(const Peer& peer, ClashData& d) const;
};

// The policy of the installed daemon.
PeerPolicy DefaultPeerPolicy();

// The Linux location of the client record.
inline constexpr const char* kClientRecordPath = "/usr/local/libexec/vusk/client";

}  // namespace service
