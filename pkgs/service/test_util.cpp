/*
 * Helpers for the daemon's tests. TempDir makes a unique folder and removes it with its contents;
 * LiveStandins scans /proc for core processes that are children of this test and not yet zombies;
 * WaitFor polls a condition; FakeNetwork sets up a fake network state, names it in
 * FAKE_TOOLS_STATE, and builds the Darwin DNS blocker over the fake tools, which read that state.
 */
#include "pkgs/service/test_util.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkgs/dnsblock/dnsblock_darwin.h"

namespace service::testing {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "vusk-service-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so the path must be a writable buffer.
  path_ = mkdtemp(pattern.data());
}
TempDir::~TempDir() {
  std::error_code ec;
  // The error code makes removal failures silent, so the destructor never throws.
  fs::remove_all(path_, ec);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<pid_t> LiveStandins() {
  std::vector<pid_t> live;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Only numeric entries are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(entry.path() / "stat");
    // The command name is in parentheses and may itself contain ")", so the last one ends it.
    size_t paren = stat.rfind(')');
    // The stand-in runs under its own name or as the bundle's "clash".
    if (paren == std::string::npos || (stat.find("(core_standin)") == std::string::npos &&
                                       stat.find("(clash)") == std::string::npos)) {
      continue;
    }
    // After ") " the fields are the state, then the parent pid.
    std::istringstream fields(stat.substr(paren + 2));
    char state = 0;
    pid_t ppid = 0;
    fields >> state >> ppid;
    // Zombies have ended but not yet been reaped, so they do not count as live.
    if (ppid == getpid() && state != 'Z') live.push_back(std::stoi(name));
  }
  return live;
}

bool WaitFor(const std::function<bool()>& done) {
  // 500 rounds of 10 ms give about 5 seconds, plus one last check.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

ClashData StandinData(const fs::path& dir, uint16_t port, pid_t client) {
  fs::create_directories(dir / "config");
  return ClashData{VUSK_CORE_STANDIN,
                   (dir / "config").string(),
                   (dir / "config" / "config.yaml").string(),
                   (dir / "config" / "core.log").string(),
                   client,
                   "mode: Rule\n",
                   port,
                   "secret-" + std::to_string(port)};
}

FakeNetwork::FakeNetwork(const fs::path& dir) : state_(dir / "fake-network") {
  fs::create_directories(state_ / "dns");
  WriteFile(state_ / "services.txt", "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n\n");
  WriteFile(state_ / "netstat.txt", "default            192.168.1.1        UGScg          en0\n");
  WriteFile(state_ / "dns" / "Wi-Fi", "8.8.8.8\n");
  // Set for the whole process, so every tool it starts sees the same state folder.
  setenv("FAKE_TOOLS_STATE", state_.c_str(), 1);
  std::string fakes = VUSK_FAKES_DIR;
  blocker_ = std::make_shared<dnsblock::darwinDnsBlocker>(
      dnsblock::DarwinTools{fakes + "/networksetup", fakes + "/netstat", fakes + "/grep"});
}

std::string FakeNetwork::WiFiServers() const { return ReadFile(state_ / "dns" / "Wi-Fi"); }

}  // namespace service::testing
