/*
 * Keeps one process-wide printing level in an atomic and turns each message into a key=value line
 * with a UTC time, printed to standard output when the level allows. Every Write call also goes to
 * each registered callback, whatever its level. Callbacks sit in an id-keyed map inside a
 * function-local static guarded by one mutex, and the id Subscribe returns is what Unsubscribe
 * removes.
 */
#include "core/log/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

namespace core::log {
namespace {

// Starts at info, so debug lines are not printed until SetLevel lowers it.
std::atomic<Level> g_level{Level::kInfo};

struct Subscribers {
  std::mutex mu;  // guards list and next_id
  std::map<int, Subscriber> list;
  int next_id = 1;
};

Subscribers& subs() {
  static Subscribers s;
  return s;
}

// Quotes a value the way key=value logs do: backslash and double quote escaped.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  // Example: the text say "hi" comes out as "say \"hi\"", and a newline becomes a backslash
  // followed by n.
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarning:
      return "warning";
    case Level::kError:
      return "error";
    case Level::kSilent:
      return "silent";
  }
  // Reached only for a value outside the enumerators, which is then shown as info.
  return "info";
}

std::optional<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (lower == "debug") return Level::kDebug;
  if (lower == "info") return Level::kInfo;
  if (lower == "warning" || lower == "warn") return Level::kWarning;
  if (lower == "error") return Level::kError;
  if (lower == "silent") return Level::kSilent;
  return std::nullopt;
}

void SetLevel(Level level) { g_level = level; }
Level GetLevel() { return g_level; }

std::string FormatLine(Level level, std::string_view message) {
  return "time=" + Quote(NowRfc3339()) + " level=" + std::string(LevelName(level)) +
         " msg=" + Quote(message);
}

void Write(Level level, std::string_view message) {
  // Under silent only a Write at kSilent itself passes the first test, and the second test keeps
  // that from printing too.
  if (level >= g_level.load() && g_level.load() != Level::kSilent) {
    std::string line = FormatLine(level, message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  auto& s = subs();
  // Callbacks run with this mutex held, so a callback that calls Write, Subscribe or Unsubscribe
  // on the same thread would block on it.
  std::lock_guard lock(s.mu);
  for (auto& [id, fn] : s.list) fn(level, message);
}

int Subscribe(Subscriber subscriber) {
  auto& s = subs();
  std::lock_guard lock(s.mu);
  int id = s.next_id++;
  s.list.emplace(id, std::move(subscriber));
  return id;
}

void Unsubscribe(int id) {
  auto& s = subs();
  std::lock_guard lock(s.mu);
  s.list.erase(id);
}

std::string NowRfc3339() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace core::log
