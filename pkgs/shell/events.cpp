/*
 * Routes named events between native listeners and attached page sinks, and answers the page's
 * runtime calls. Emit sends one serialized event to a snapshot of the sinks, then Notify runs the
 * matching listeners. HandlePageMessage passes page events to Notify and calls to Answer, which
 * replies only to the calling sink. One mutex guards ids, listeners and sinks, and no listener or
 * sink is ever called while it is held.
 */
#include "pkgs/shell/events.h"

#include <utility>
#include <vector>

namespace shell {

EventBus::EventBus(RuntimeCalls calls) : calls_(std::move(calls)) {}

EventBus::ListenerId EventBus::On(const std::string& name, Listener listener) {
  std::lock_guard lock(mu_);
  // Ids start at 1 and only grow, so an id is never reused and Off on a stale id erases nothing.
  ListenerId id = next_id_++;
  listeners_[id] = Entry{name, std::move(listener), false};
  return id;
}

EventBus::ListenerId EventBus::Once(const std::string& name, Listener listener) {
  std::lock_guard lock(mu_);
  ListenerId id = next_id_++;
  listeners_[id] = Entry{name, std::move(listener), true};
  return id;
}

void EventBus::Off(ListenerId id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

void EventBus::Attach(std::shared_ptr<PageSink> sink) {
  std::lock_guard lock(mu_);
  sinks_[sink.get()] = std::move(sink);
}

void EventBus::Detach(const std::shared_ptr<PageSink>& sink) {
  std::lock_guard lock(mu_);
  sinks_.erase(sink.get());
}

void EventBus::Emit(const std::string& name, const Json& data) {
  std::vector<std::shared_ptr<PageSink>> sinks;
  {
    std::lock_guard lock(mu_);
    // Sending happens after the lock is released, so a sink or listener may call back into the bus
    // without deadlocking.
    for (const auto& [_, sink] : sinks_) sinks.push_back(sink);
  }
  const std::string message = Json{{"kind", "event"}, {"name", name}, {"data", data}}.dump();
  for (const auto& sink : sinks) sink->Send(message);
  Notify(name, data);
}

void EventBus::Notify(const std::string& name, const Json& data) {
  std::vector<Listener> due;
  {
    std::lock_guard lock(mu_);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if (it->second.name != name) {
        ++it;
        continue;
      }
      due.push_back(it->second.listener);
      // Once entries are erased before any listener runs, so a listener that re-emits the same
      // name cannot fire them a second time.
      it = it->second.once ? listeners_.erase(it) : std::next(it);
    }
  }
  for (const auto& listener : due) listener(data);
}

void EventBus::HandlePageMessage(std::string_view message, PageSink& origin) {
  Json parsed = Json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return;
  const Json kind = parsed.value("kind", Json());
  if (kind == "event" && parsed.contains("name") && parsed["name"].is_string()) {
    // Page events reach native listeners only; they are not echoed back to any sink.
    Notify(parsed["name"].get<std::string>(), parsed.value("data", Json()));
  } else if (kind == "call" && parsed.contains("id") && parsed["id"].is_number_integer()) {
    Answer(parsed, origin);
  }
}

void EventBus::Answer(const Json& call, PageSink& origin) {
  Json reply = {{"kind", "reply"}, {"id", call["id"]}};
  const Json method = call.value("method", Json());
  const Json args = call.value("args", Json::object());
  if (method == "environment" && calls_.environment) {
    reply["result"] = calls_.environment();
  } else if (method == "openURL" && calls_.open_url && args.is_object() && args.contains("url") &&
             args["url"].is_string()) {
    errors::Error err = calls_.open_url(args["url"].get<std::string>());
    if (err) {
      reply["error"] = err.message();
    } else {
      reply["result"] = nullptr;
    }
  } else {
    // Also reached when the RuntimeCalls function is empty or openURL's args lack a string "url";
    // e.g. {"id":4,"method":"format"} gets {"kind":"reply","id":4,"error":"unknown runtime call"}.
    reply["error"] = "unknown runtime call";
  }
  origin.Send(reply.dump());
}

}  // namespace shell
