// The core supervisor: starts the one proxy-core process as root from a
// `ClashData`, records it, kills it on request or before starting another,
// notices when it ends, and kills it when the client process that asked for
// it has ended (switching DNS blocking off then).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "pkgs/dnsblock/dnsblock.h"
#include "pkgs/errors/errors.h"
#include "pkgs/service/service.h"

namespace service {

// A handle on a running process that tells when that very process ends,
// even if its id is reused meanwhile.
class ProcessWatch {
 public:
  // Fails, with "wait pid new process: ...", when no such process exists.
  static errors::Result<std::shared_ptr<ProcessWatch>> Open(int64_t pid);
  ~ProcessWatch();
  // Blocks until the process has ended (or can no longer be watched).
  void Wait();

 private:
  ProcessWatch(int64_t pid, int fd, unsigned long long start_time)
      : pid_(pid), fd_(fd), start_time_(start_time) {}
  int64_t pid_;
  int fd_;                         // a pidfd, or -1 on kernels without them
  unsigned long long start_time_;  // without a pidfd: polled every millisecond
};

// Waits until the process `pid` has ended. Fails at once, with
// "wait pid new process: ...", when no such process exists.
errors::Error WaitPid(int64_t pid);

// One started core process. Killing is safe after it ended: the process is
// reaped only together with setting `exited`, so its id is never reused
// under us.
class CoreProcess {
 public:
  explicit CoreProcess(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  // Sends the kill signal unless the process has been reaped.
  void Kill();
  // Blocks until the process ends, then reaps it.
  void Wait();

 private:
  const pid_t pid_;
  std::mutex mu_;  // guards exited_
  bool exited_ = false;
};

// Whose files a start writes. Without an owner (a root client) the paths are
// used as given. With one, the configuration and log files are created and
// written with the user's rights only, beneath `data_dir`, never through a
// symbolic link, and so are owned by the user.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string data_dir;
};

// Opens `path` for writing, created or emptied, with permission bits `perm`.
errors::Result<int> OpenTruncated(const std::string& path, mode_t perm,
                                  const std::optional<FileOwner>& owner);

// Deletes `path`, with the same rules as OpenTruncated.
errors::Error RemoveFile(const std::string& path, const std::optional<FileOwner>& owner);

// Build with std::make_shared: the watchers of a core hold a weak reference.
class ClashManger : public std::enable_shared_from_this<ClashManger> {
 public:
  explicit ClashManger(std::shared_ptr<dnsblock::DnsBlock> blocker);

  // Kills any recorded core, writes the profile (when not empty), empties
  // the log file and starts the core, all in one locked step, so a start
  // never leaves a running core unrecorded. "nil clash data" without data.
  errors::Error Start(const ClashData* data, const std::optional<FileOwner>& owner = {});
  // Kills the recorded core (without waiting) and forgets it.
  void Stop();
  // A copy of the recorded request, or none.
  std::optional<ClashData> Data() const;
  // The recorded core's process id, or 0.
  pid_t CorePid() const;

 private:
  struct Record {
    std::shared_ptr<CoreProcess> process;
    ClashData data;
    uint64_t generation = 0;
  };
  void StopLocked();
  void OnCoreExit(const ClashData& data, uint64_t generation, bool client_gone,
                  const std::optional<FileOwner>& owner);

  std::shared_ptr<dnsblock::DnsBlock> blocker_;
  // Guards record_ and generation_: Start, Stop and the exit watcher write,
  // Data reads.
  mutable std::shared_mutex lock_;
  std::optional<Record> record_;
  uint64_t generation_ = 0;  // of the newest start
};

}  // namespace service
