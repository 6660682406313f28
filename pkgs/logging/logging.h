// The process's leveled logger. One text line per entry, in key=value form:
//
//   time="2026-12-15T06:13:54+01:00" level=info msg="AppVersion: 158" key=value
//
// Entries below the threshold (info) are dropped. A fatal entry ends the
// process with exit status 1 after it is written. Hooks see every entry of
// the levels they ask for (crash-report breadcrumbs use this).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace logging {

enum class Level { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
const char* LevelName(Level level);
std::vector<Level> AllLevels();

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Entry {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time;
  std::string message;
  Fields fields;
};

class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  // Must not log and must not throw.
  virtual void Fire(const Entry& entry) = 0;
};

// The line for one entry, with its trailing newline. Fields are sorted by key.
std::string FormatEntry(const Entry& entry);

// Writes an entry (if at or above the threshold), fires hooks, exits on fatal.
void Log(Level level, std::string message, Fields fields = {});

// Adds a hook; hooks live until the process ends.
void AddHook(std::shared_ptr<Hook> hook);

// Where lines go: a file descriptor (standard error by default). The logger
// does not own it.
void SetOutputFd(int fd);

template <typename... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  Log(Level::kInfo, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... args) {
  Log(Level::kWarning, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Log(Level::kError, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  Log(Level::kDebug, fmt::format(f, std::forward<Args>(args)...));
}
// Writes the line and ends the process with exit status 1.
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Log(Level::kFatal, fmt::format(f, std::forward<Args>(args)...));
  std::abort();  // not reached: Log exits on fatal
}

}  // namespace logging
