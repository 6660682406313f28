// Small helpers shared by the GTK files of this module. Private.
#pragma once

#include <glib.h>

#include <functional>
#include <future>
#include <memory>
#include <string>

namespace shell {

// Runs `fn` on the main thread: at once when called there, else queued on
// the main loop.
void OnMain(std::function<void()> fn);

// Runs `fn` on the main thread and waits for its result.
template <typename T>
T OnMainWait(std::function<T()> fn) {
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  OnMain([fn = std::move(fn), done] { done->set_value(fn()); });
  return result.get();
}

// Runs a toolkit callback's body; an exception escaping it is reported to
// crash reporting and flushed (15 seconds at most) instead of ending the
// process.
void Guarded(const std::function<void()>& body);

}  // namespace shell
