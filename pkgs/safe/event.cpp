/*
 * Turns one Event into the Sentry event JSON. It mixes in the process scope: user, breadcrumbs,
 * the thread's request, contexts and release. It then frames that JSON with its attachments into a
 * newline-separated envelope. Stacks come from the error when it carries one and otherwise from
 * the capturing thread, and FramesJson converts both.
 */
#include <boost/stacktrace.hpp>

#include "pkgs/helper/version.h"
#include "pkgs/safe/envelope.h"
#include "pkgs/safe/scope.h"

namespace safe {
namespace {

// Sentry lists frames oldest first, the reverse of a captured stack.
nlohmann::json FramesJson(const std::vector<errors::Frame>& frames) {
  nlohmann::json out = nlohmann::json::array();
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    nlohmann::json f = {{"function", it->function}};
    // Frames without a source file get only the function name, with no filename or line number.
    if (!it->file.empty()) {
      f["filename"] = it->file;
      f["lineno"] = it->line;
    }
    out.push_back(f);
  }
  return out;
}

std::vector<errors::Frame> CurrentFrames() {
  std::vector<errors::Frame> frames;
  // Drops the two innermost frames and keeps at most 32 more.
  boost::stacktrace::stacktrace here(2, 32);
  for (const auto& f : here) {
    frames.push_back({f.name(), f.source_file(), static_cast<int>(f.source_line())});
  }
  return frames;
}

nlohmann::json BreadcrumbsJson() {
  nlohmann::json values = nlohmann::json::array();
  for (const auto& b : scope::Breadcrumbs()) {
    nlohmann::json crumb = {{"type", "default"},
                            {"category", b.category},
                            {"level", b.level},
                            {"message", b.message},
                            {"timestamp", scope::Rfc3339Utc(b.time)}};
    // An empty data map is left out rather than sent as an empty object.
    if (!b.data.empty()) crumb["data"] = b.data;
    values.push_back(crumb);
  }
  return {{"values", values}};
}

}  // namespace

nlohmann::json BuildEventJson(const Event& event, const std::string& component) {
  nlohmann::json j = {
      {"event_id", scope::NewEventId()},
      {"timestamp", scope::Rfc3339Utc(std::chrono::system_clock::now())},
      {"platform", "native"},
      {"level", event.level},
      {"release", helper::Release()},
      {"sdk", {{"name", "vusk.native"}, {"version", std::string(helper::DisplayVersion)}}},
      {"tags", {{"app", std::string(helper::ProductName)}, {"component", component}}},
      {"contexts", ContextInfo()},
      {"breadcrumbs", BreadcrumbsJson()},
      {"extra", event.extra},
  };
  // Event tags are written after the defaults, so a tag named "app" or "component" replaces the
  // default value.
  for (const auto& [k, v] : event.tags) j["tags"][k] = v;
  std::string email = UserEmail();
  if (!email.empty()) j["user"] = {{"email", email}};
  // The request comes from the RequestScope alive on the calling thread, if any; an empty body
  // adds no "data".
  if (const auto& request = scope::CurrentRequest()) {
    j["request"] = {
        {"method", request->method}, {"url", request->url}, {"headers", request->headers}};
    if (!request->body.empty()) j["request"]["data"] = request->body;
  }
  if (event.error) {
    // An error without a stack still gets the stack of the capturing thread, so frames are present
    // either way.
    auto frames = event.error.HasStack() ? event.error.StackTrace() : CurrentFrames();
    j["exception"] = {{"values",
                       {{{"type", "error"},
                         {"value", event.error.message()},
                         {"stacktrace", {{"frames", FramesJson(frames)}}}}}}};
  } else {
    // A message event records the capturing thread as thread 0 with its current stack.
    j["message"] = {{"formatted", event.message}};
    j["threads"] = {{"values",
                     {{{"id", 0},
                       {"current", true},
                       {"stacktrace", {{"frames", FramesJson(CurrentFrames())}}}}}}};
  }
  return j;
}

std::string BuildEnvelope(const nlohmann::json& event, const std::vector<Attachment>& attachments,
                          const std::string& dsn) {
  // The payload is dumped once so the item's "length" is the byte count of exactly what follows
  // it.
  std::string payload = event.dump();
  nlohmann::json header = {{"event_id", event.value("event_id", "")},
                           {"sent_at", scope::Rfc3339Utc(std::chrono::system_clock::now())},
                           {"dsn", dsn}};
  // The envelope header line comes first; then each item has a header line with its length, its
  // raw bytes and a newline, and the event item always comes first.
  std::string out = header.dump() + "\n";
  out +=
      nlohmann::json{{"type", "event"}, {"length", payload.size()}}.dump() + "\n" + payload + "\n";
  for (const auto& a : attachments) {
    out += nlohmann::json{{"type", "attachment"},
                          {"length", a.data.size()},
                          {"filename", a.filename},
                          {"content_type", a.content_type}}
               .dump() +
           "\n" + a.data + "\n";
  }
  return out;
}

}  // namespace safe
