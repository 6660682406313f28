/*
 * Runs closures on the GLib main loop and wraps toolkit callbacks so that an escaping exception is
 * logged and reported instead of ending the process.
 */
#include "pkgs/shell/gtk_util.h"

#include <chrono>

#include "pkgs/logging/logging.h"
#include "pkgs/safe/safe.h"

namespace shell {

void OnMain(std::function<void()> fn) {
  // GLib holds only a pointer, so the closure is moved to the heap; the destroy notify deletes it
  // once the source is done.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        Guarded(*static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void Guarded(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    errors::Error err = safe::CurrentExceptionError();
    logging::Errorf("shell callback failed: {}", err.message());
    safe::CaptureError(err);
    safe::Flush(std::chrono::seconds(15));
  }
}

}  // namespace shell
