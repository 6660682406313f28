/*
 * Sends the log, standard output and standard error of the process into one file in the data
 * directory, and turns each logged entry into a crash-report breadcrumb. InitLogOutputPath opens
 * the file, moves descriptors 1 and 2 onto it, points logging at it and adds the breadcrumb hook
 * once per process. The function it returns puts the old outputs back and closes the file.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "pkgs/helper/helper.h"
#include "pkgs/logging/logging.h"
#include "pkgs/safe/safe.h"

namespace helper {
namespace {

const char* BreadcrumbLevel(logging::Level level) {
  switch (level) {
    case logging::Level::kPanic:
    case logging::Level::kFatal:
      return "fatal";
    case logging::Level::kError:
      return "error";
    case logging::Level::kWarning:
      return "warning";
    case logging::Level::kInfo:
      return "info";
    case logging::Level::kDebug:
    case logging::Level::kTrace:
      return "debug";
  }
  return "info";
}

// Turns every log entry into a crash-report breadcrumb of category "log".
class LogBreadcrumbsHook : public logging::Hook {
 public:
  // Although every level is listed, logging::Log drops entries above its threshold before any hook
  // runs, so only entries that pass that check reach Fire.
  std::vector<logging::Level> Levels() const override { return logging::AllLevels(); }
  void Fire(const logging::Entry& entry) override {
    safe::Breadcrumb crumb;
    crumb.category = "log";
    crumb.level = BreadcrumbLevel(entry.level);
    crumb.message = entry.message;
    crumb.time = entry.time;
    for (const auto& [k, v] : entry.fields) crumb.data[k] = v;
    safe::AddBreadcrumb(std::move(crumb));
  }
};

}  // namespace

errors::Result<std::function<void()>> InitLogOutput(std::string_view name) {
  auto dir = GetDataPath();
  if (!dir.ok()) return errors::Wrap(dir.error(), "Get data path");
  return InitLogOutputPath((std::filesystem::path(dir.value()) / name).string());
}

errors::Result<std::function<void()>> InitLogOutputPath(const std::string& path) {
  // O_TRUNC empties the file at each start, and O_APPEND keeps writes through fd and its copies on
  // 1 and 2 from overwriting one another.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    return errors::Wrap(errors::Errorf("open {}: {}", path, std::strerror(errno)),
                        "Create output file");
  }
  // Standard output and error go into the file too; keep the old ones to put
  // back when the file is closed.
  int saved_out = ::dup(STDOUT_FILENO);
  // Flushing before dup2 sends text already buffered by stdio to the old destinations rather than
  // into the file.
  int saved_err = ::dup(STDERR_FILENO);
  ::fflush(stdout);
  ::fflush(stderr);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  logging::SetOutputFd(fd);
  static bool hook_added = false;  // one hook per process, start-up runs this once
  if (!hook_added) {
    logging::AddHook(std::make_shared<LogBreadcrumbsHook>());
    hook_added = true;
  }
  return std::function<void()>([fd, saved_out, saved_err] {
    ::fflush(stdout);
    ::fflush(stderr);
    ::dup2(saved_out, STDOUT_FILENO);
    ::dup2(saved_err, STDERR_FILENO);
    // Logging is pointed back at standard error before fd is closed, so no entry is written to a
    // closed descriptor.
    logging::SetOutputFd(STDERR_FILENO);
    ::close(saved_out);
    ::close(saved_err);
    ::close(fd);
  });
}

}  // namespace helper
