// The core's levelled logger. Every line goes to standard output as
//   time="2024-05-01T12:00:00Z" level=info msg="..."
// and to every subscriber (the controller's log stream). Thread-safe.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace core::log {

enum class Level { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3, kSilent = 4 };

// "debug", "info", "warning", "error", "silent".
std::string_view LevelName(Level level);
// Parses a level name (any case; "warn" is accepted too).
std::optional<Level> ParseLevel(std::string_view text);

// Lines below this level are neither printed nor sent to subscribers.
void SetLevel(Level level);
Level GetLevel();

// Writes one line. Subscribers receive every line at their own minimum level,
// independent of the printing level.
void Write(Level level, std::string_view message);

// The formatted line as printed, without the trailing newline.
std::string FormatLine(Level level, std::string_view message);

// The current time in RFC 3339, UTC ("2026-12-15T08:53:02Z").
std::string NowRfc3339();

using Subscriber = std::function<void(Level level, std::string_view message)>;
// Adds a subscriber; the callback runs on the logging thread and must be quick.
int Subscribe(Subscriber subscriber);
void Unsubscribe(int id);

template <typename... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  Write(Level::kDebug, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  Write(Level::kInfo, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  Write(Level::kWarning, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Write(Level::kError, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace core::log
