/*
 * Linux DNS blocking. The links with an up default route are read from the calling thread's /proc
 * route tables. Then either each link's servers are set through resolvectl, or one resolv.conf
 * file is rewritten in place and later restored. resolvConfBlocker keeps on_ and the saved
 * original and written bytes under one mutex: Start sets on_ and applies, Stop restores and clears
 * both, and address changes re-apply only while on_ is set. NewLinuxBlocker chooses a blocker by
 * whether the systemd-resolved socket exists, and can wrap it with a netlink watcher whose
 * callback calls ProcessAddressChange.
 */
#include "pkgs/dnsblock/dnsblock_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkgs/logging/logging.h"
#include "pkgs/run/run.h"

namespace dnsblock {
namespace {

// Splits on any whitespace, so tabs, runs of spaces and a trailing "\r" never end up in a word.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

void AddOnce(std::vector<std::string>& links, const std::string& name) {
  // "lo" never counts. A duplicate keeps its first position, so a link with both an IPv4 and an
  // IPv6 default route appears once.
  if (name == "lo") return;
  for (const auto& l : links) {
    if (l == name) return;
  }
  links.push_back(name);
}

// A missing or unreadable file yields empty text, which DefaultRouteLinks turns into no links.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Unlike ReadText, a file that cannot be opened is an error, so the blockers never mistake it for
// empty content.
errors::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Errorf("open {}: {}", path, std::strerror(errno));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes in place, never by renaming: /etc/resolv.conf may be a bind mount
// (network namespaces) or a symbolic link that other programs keep.
errors::Error WriteInPlace(const std::string& path, const std::string& text) {
  // There is no O_CREAT, so a missing file is an error and is not created. O_TRUNC empties the
  // file before the new bytes go in.
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return errors::Errorf("open {}: {}", path, std::strerror(errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    // A write interrupted before transferring anything is retried. Partial writes continue from
    // off.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = errors::Errorf("write {}: {}", path, std::strerror(errno));
      close(fd);
      return err;
    }
    off += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return errors::Errorf("close {}: {}", path, std::strerror(errno));
  return {};
}

}  // namespace

std::vector<std::string> DefaultRouteLinks(std::string_view ipv4_routes,
                                           std::string_view ipv6_routes) {
  std::vector<std::string> links;
  constexpr unsigned kRouteUp = 0x1;
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
  for (const auto& line : SplitFilter(ipv4_routes, "\n", [](auto&) { return true; })) {
    auto w = Words(line);
    // Skips lines with fewer than eight fields, such as the empty piece after the last line break,
    // and skips the header.
    if (w.size() < 8 || w[0] == "Iface") continue;
    // Flags are hexadecimal: "0003" gives 3, which has the up bit, while eth1's "0000" in the
    // tests does not.
    unsigned flags = static_cast<unsigned>(std::strtoul(w[3].c_str(), nullptr, 16));
    // Destination and mask both all zero is the default route. The gateway is not checked.
    if (w[1] == "00000000" && w[7] == "00000000" && (flags & kRouteUp)) AddOnce(links, w[0]);
  }
  // Destination PrefixLen Source SrcPrefixLen NextHop Metric RefCnt Use Flags Iface
  for (const auto& line : SplitFilter(ipv6_routes, "\n", [](auto&) { return true; })) {
    auto w = Words(line);
    // Ten fields are needed because the interface name is the tenth.
    if (w.size() < 10) continue;
    unsigned flags = static_cast<unsigned>(std::strtoul(w[8].c_str(), nullptr, 16));
    constexpr unsigned kRejectRoute = 0x200;
    // A destination of 32 zero hex digits with prefix length "00" is ::/0. Routes with the reject
    // bit are left out, such as lo's route with flags 00200200.
    if (w[0] == std::string(32, '0') && w[1] == "00" && (flags & kRouteUp) &&
        !(flags & kRejectRoute)) {
      AddOnce(links, w[9]);
    }
  }
  return links;
}

std::vector<std::string> ReadDefaultRouteLinks() {
  // thread-self, not self: the caller's thread may have joined another namespace.
  return DefaultRouteLinks(ReadText("/proc/thread-self/net/route"),
                           ReadText("/proc/thread-self/net/ipv6_route"));
}

std::string BlockedResolvConf(std::string_view original) {
  std::string out;
  bool placed = false;
  // One line replaces all existing nameserver lines.
  const std::string ours = "nameserver " + std::string(kBlockServer) + "\n";
  auto lines = SplitFilter(original, "\n", [](auto&) { return true; });
  // Drops the empty piece after a final line break, so "a\n" does not gain a blank line. Input
  // without a final break gains one, because every kept line is written with "\n".
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (const auto& line : lines) {
    auto w = Words(line);
    // Words skips leading blanks, so "  nameserver\t::1" also counts as a nameserver line.
    if (!w.empty() && w[0] == "nameserver") {
      // Our line takes the place of the first nameserver line. Later nameserver lines are dropped.
      if (!placed) out += ours;
      placed = true;
      continue;
    }
    out += line + "\n";
  }
  if (!placed) out += ours;
  return out;
}

std::vector<std::string> ParseResolvectlDns(std::string_view text) {
  std::vector<std::string> servers;
  for (const auto& line : SplitFilter(text, "\n", [](auto&) { return true; })) {
    // The servers follow "Link N (name):". Lines without "):", including the empty last piece, are
    // skipped.
    size_t colon = line.find("):");
    if (colon == std::string::npos) continue;
    for (const auto& word : Words(line.substr(colon + 2))) {
      // "1.1.1.1#dns.example" and "fe80::1%eth0" name a server too.
      if (IsIpAddress(word.substr(0, word.find_first_of("#%")))) servers.push_back(word);
    }
  }
  return servers;
}

resolvConfBlocker::resolvConfBlocker(std::string path, LinkLister links)
    : path_(std::move(path)), links_(std::move(links)) {}

errors::Error resolvConfBlocker::Apply() {
  // The links are read afresh on every apply, so a link that gained a default route since Start is
  // seen.
  auto links = links_();
  logging::Infof("network interfaces {}", FormatList(links));
  if (links.empty()) return {};  // no network to block; an address change re-applies
  auto current = ReadFile(path_);
  if (!current.ok()) return current.error();
  // Already blocked and untouched since our write: nothing is written, and the original saved on
  // the first apply is kept.
  if (saved_ && *current == saved_->written) return {};
  // First time, or the network rewrote the file while we were blocking:
  // what is there now is what to put back.
  std::string blocked = BlockedResolvConf(*current);
  if (auto err = WriteInPlace(path_, blocked)) return err;
  // Both texts are saved only after the write succeeds. A failed read or write leaves saved_ as it
  // was.
  saved_ = Saved{std::move(current).value(), std::move(blocked)};
  return {};
}

errors::Error resolvConfBlocker::Restore() {
  // Without saved_ (blocking off, or on but no link has been found yet) there is nothing to write
  // back.
  if (saved_) {
    auto current = ReadFile(path_);
    if (!current.ok()) return current.error();
    // Our exact bytes are replaced with the saved ones. Any other content is treated as newer and
    // left alone.
    if (*current == saved_->written) {
      logging::Infof("set dns {} -> saved file", path_);
      if (auto err = WriteInPlace(path_, saved_->original)) return err;
    } else {
      logging::Infof("{} was replaced while blocking; keeping it", path_);
    }
  }
  // Reached only if reading and writing succeeded. On failure, the early returns keep saved_ and
  // on_, so a later Stop can retry.
  saved_.reset();
  on_ = false;
  return {};
}

errors::Error resolvConfBlocker::Start(const std::string& /*name*/) {
  std::lock_guard guard(lock_);
  // on_ is set before Apply, so that even when Apply finds no links or fails, later address
  // changes try again.
  on_ = true;
  return Apply();
}

errors::Error resolvConfBlocker::Stop() {
  std::lock_guard guard(lock_);
  return Restore();
}

bool resolvConfBlocker::ProcessAddressChange(const std::string& interface_name) {
  // Returns before taking the lock, so tunnel interfaces never cause a re-apply.
  if (IsTunnelInterface(interface_name)) return false;
  logging::Infof("netmon interface update {}", interface_name);
  {
    std::lock_guard guard(lock_);
    // Apply's error is dropped here, and the next address change tries again.
    if (on_) (void)Apply();
  }
  logging::Infof("interface update done");
  return true;
}

errors::Result<std::vector<std::string>> resolvedDnsBlocker::ActiveServices() {
  auto links = links_();
  logging::Infof("network interfaces {}", FormatList(links));
  return links;
}

Servers resolvedDnsBlocker::GetServers(const std::string& service) {
  // A failing resolvectl counts as a link with no servers.
  auto read = run::ExecOutput(run::Command(resolvectl_, {"dns", service}));
  if (read.error) return {};
  return ParseResolvectlDns(read.text);
}

void resolvedDnsBlocker::SetServers(const Servers& servers, const std::string& service) {
  if (servers.empty()) {
    (void)run::ExecOutput(run::Command(resolvectl_, {"revert", service}));
    return;
  }
  std::vector<std::string> args = {"dns", service};
  args.insert(args.end(), servers.begin(), servers.end());
  (void)run::ExecOutput(run::Command(resolvectl_, args));
}

namespace {

// Owns a blocker and the watcher that drives it; the watcher stops first.
class WatchedDnsBlock : public DnsBlock {
 public:
  WatchedDnsBlock(std::shared_ptr<WatchedBlocker> blocker, bool watch)
      : blocker_(std::move(blocker)) {
    if (!watch) return;
    watcher_ = std::make_unique<NetlinkWatcher>(
        [b = blocker_.get()](const std::string& name) { b->ProcessAddressChange(name); });
    if (auto err = watcher_->Start()) {
      logging::Errorf("error when watch route: {}", err);
      // A watcher that fails to start is only logged and dropped. Start and Stop still work, but
      // address changes no longer re-apply blocking.
      watcher_.reset();
    }
  }
  errors::Error Start(const std::string& name) override { return blocker_->Start(name); }
  errors::Error Stop() override { return blocker_->Stop(); }

 private:
  std::shared_ptr<WatchedBlocker> blocker_;
  std::unique_ptr<NetlinkWatcher> watcher_;  // declared last: destroyed first
};

}  // namespace

std::shared_ptr<DnsBlock> NewLinuxBlocker(LinuxOptions options) {
  std::shared_ptr<WatchedBlocker> blocker;
  std::error_code ec;
  // The error_code keeps exists from throwing. An error reads as absent and selects the
  // resolv.conf blocker.
  if (std::filesystem::exists(options.resolved_socket, ec)) {
    logging::Infof("dns blocking through systemd-resolved");
    blocker = std::make_shared<resolvedDnsBlocker>(options.resolvectl, options.links);
  } else {
    logging::Infof("dns blocking through {}", options.resolv_conf);
    blocker = std::make_shared<resolvConfBlocker>(options.resolv_conf, options.links);
  }
  return std::make_shared<WatchedDnsBlock>(std::move(blocker), options.watch);
}

}  // namespace dnsblock
