/*
 * Answers each "app:frontend:ready" with "app:startup", capturing the bus by reference and autorun
 * by value, so the bus must outlive the listener.
 */
#include "pkgs/shell/startup_events.h"

namespace shell {

EventBus::ListenerId AnswerStartup(EventBus& bus, bool autorun) {
  return bus.On("app:frontend:ready", [&bus, autorun](const Json&) {
    bus.Emit("app:startup", Json{{"autorun", autorun}});
  });
}

}  // namespace shell
