/*
 * Writes each log entry as one key=value line to a shared descriptor and passes it to registered
 * hooks. Log drops entries above the threshold, then formats and writes under g_mu so that lines
 * from different threads never interleave. It fires the matching hooks outside the lock and exits
 * the process for fatal entries. SetOutputFd and AddHook change the shared state under the same
 * lock.
 */
#include "pkgs/logging/logging.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace logging {
namespace {

std::mutex g_mu;  // guards g_fd, g_hooks and the writes themselves
int g_fd = STDERR_FILENO;
std::vector<std::shared_ptr<Hook>> g_hooks;

constexpr Level kThreshold = Level::kInfo;

// An empty value is quoted so it still shows as "" rather than nothing; "a b" needs quoting
// because of the space, while "v1.2" does not.
bool NeedsQuoting(const std::string& text) {
  if (text.empty()) return true;
  for (unsigned char c : text) {
    bool plain = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' ||
                 c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

// Double-quoted with backslash escapes for quotes, backslashes and controls.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes become \x escapes, e.g. 0x01 as "\x01"; bytes from 0x80 up pass
        // through unchanged.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string Value(const std::string& text) { return NeedsQuoting(text) ? Quote(text) : text; }

// RFC 3339 with the local offset, "Z" for UTC, as the time key wants it.
std::string Rfc3339(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  // tm_gmtoff is seconds east of UTC: 32400 gives "+09:00" and -16200 gives "-04:30".
  long off = local.tm_gmtoff;
  if (off == 0) return std::string(stamp) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  return fmt::format("{}{}{:02}:{:02}", stamp, sign, off / 3600, (off % 3600) / 60);
}

void WriteAll(int fd, const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error other than EINTR drops the rest of the line without reporting it.
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

const char* LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

std::vector<Level> AllLevels() {
  return {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
          Level::kInfo,  Level::kDebug, Level::kTrace};
}

std::string FormatEntry(const Entry& entry) {
  std::string line = fmt::format("time={} level={} msg={}", Quote(Rfc3339(entry.time)),
                                 LevelName(entry.level), Value(entry.message));
  Fields fields = entry.fields;
  // Sorting by key gives a fixed field order, and stable_sort keeps repeated keys in their given
  // order; fields (b,2),(a,x y) become " a=\"x y\" b=2".
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, value] : fields) line += fmt::format(" {}={}", key, Value(value));
  return line + "\n";
}

void Log(Level level, std::string message, Fields fields) {
  // Dropped entries reach neither the output nor any hook.
  if (level > kThreshold) return;
  Entry entry{level, std::chrono::system_clock::now(), std::move(message), std::move(fields)};
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    std::lock_guard lock(g_mu);
    WriteAll(g_fd, FormatEntry(entry));
    // Hooks are copied here and fired after the lock is released, so a hook that logs does not
    // deadlock on g_mu.
    hooks = g_hooks;
  }
  for (const auto& hook : hooks) {
    auto levels = hook->Levels();
    if (std::find(levels.begin(), levels.end(), level) != levels.end()) hook->Fire(entry);
  }
  if (level == Level::kFatal) std::exit(1);
}

void AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(g_mu);
  g_hooks.push_back(std::move(hook));
}

void SetOutputFd(int fd) {
  std::lock_guard lock(g_mu);
  // The previous descriptor is left open; closing it is up to the caller.
  g_fd = fd;
}

}  // namespace logging
