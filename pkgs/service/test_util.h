// Helpers of the daemon's tests: a temporary folder, files, the live core
// stand-ins started by this test process, and a DNS blocker over the
// macOS stand-in tools whose state tells whether blocking is on.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkgs/dnsblock/dnsblock.h"
#include "pkgs/service/service.h"

namespace service::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const std::string& text);

// Core stand-ins (also copied as "clash") that are children of this process and not yet ended.
std::vector<pid_t> LiveStandins();

// Polls `done` for up to 5 seconds.
bool WaitFor(const std::function<bool()>& done);

// A request for the stand-in core with its files in `dir`.
ClashData StandinData(const fs::path& dir, uint16_t port, pid_t client);

// The macOS blocker over tools/fakes with one active service "Wi-Fi" whose
// servers are "8.8.8.8"; WiFiServers() tells what it has now.
class FakeNetwork {
 public:
  explicit FakeNetwork(const fs::path& dir);
  std::shared_ptr<dnsblock::DnsBlock> blocker() const { return blocker_; }
  std::string WiFiServers() const;

 private:
  fs::path state_;
  std::shared_ptr<dnsblock::DnsBlock> blocker_;
};

}  // namespace service::testing
