// The start-up facts the page asks for once it has loaded: each
// "app:frontend:ready" from a page (the first load and every reload) is
// answered on the bus with "app:startup" {"autorun": <flag>}. The desktop
// window's tray logic answers it the same way; serve mode, which has no
// window, registers this answer alone.
#pragma once

#include "pkgs/shell/events.h"

namespace shell {

// Registers the answer on `bus` until the returned listener is removed with
// bus.Off(id). `autorun` is true when the client was started with the window
// hidden (at login).
EventBus::ListenerId AnswerStartup(EventBus& bus, bool autorun);

}  // namespace shell
