// The named-event bus between the native side and the page. Native code
// listens and emits here; each page connection (the desktop window's
// script-message channel, or one serve-mode WebSocket) attaches as a sink and
// hands every message it receives to HandlePageMessage.
//
// Wire messages (JSON text, both transports):
//   page -> native  {"kind":"event","name":N,"data":V}
//                   {"kind":"call","id":I,"method":"environment"|"openURL","args":{...}}
//   native -> page  {"kind":"event","name":N,"data":V}
//                   {"kind":"reply","id":I,"result":V} or {"kind":"reply","id":I,"error":T}
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkgs/errors/errors.h"

namespace shell {

using Json = nlohmann::json;
using Listener = std::function<void(const Json& data)>;

// One page connection: sends one wire message (JSON text) to the page. Called
// from any thread; the sink moves the text to where it must go.
class PageSink {
 public:
  virtual ~PageSink() = default;
  virtual void Send(const std::string& message) = 0;
};

// What the page's runtime calls do on this machine.
struct RuntimeCalls {
  // {"platform": "linux"|"darwin", "arch": "amd64"|"arm64"}.
  std::function<Json()> environment;
  // Opens the address in the system's default browser.
  std::function<errors::Error(const std::string& url)> open_url;
};

// The machine's own runtime calls (platform file of this module).
RuntimeCalls SystemRuntimeCalls();

class EventBus {
 public:
  using ListenerId = std::uint64_t;

  explicit EventBus(RuntimeCalls calls = SystemRuntimeCalls());

  // Native listeners. Listeners run on the thread that delivers the event,
  // never under the bus's lock, so they may use the bus themselves.
  ListenerId On(const std::string& name, Listener listener);
  ListenerId Once(const std::string& name, Listener listener);
  void Off(ListenerId id);

  // Sends the event to every attached page and to the native listeners.
  void Emit(const std::string& name, const Json& data = Json::object());

  // Page connections.
  void Attach(std::shared_ptr<PageSink> sink);
  void Detach(const std::shared_ptr<PageSink>& sink);

  // One wire message from a page: events go to the native listeners, calls
  // are answered to `origin`. Malformed messages are dropped.
  void HandlePageMessage(std::string_view message, PageSink& origin);

 private:
  void Notify(const std::string& name, const Json& data);
  void Answer(const Json& call, PageSink& origin);

  RuntimeCalls calls_;
  struct Entry {
    std::string name;
    Listener listener;
    bool once = false;
  };
  std::mutex mu_;  // guards next_id_, listeners_ and sinks_
  ListenerId next_id_ = 1;
  std::map<ListenerId, Entry> listeners_;
  std::map<PageSink*, std::shared_ptr<PageSink>> sinks_;
};

}  // namespace shell
