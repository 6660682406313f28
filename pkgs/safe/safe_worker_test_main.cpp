// A small program for the monitor tests: it starts crash reporting and the
// monitor like the client does, then fails in the way its argument names.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "pkgs/logging/logging.h"
#include "pkgs/safe/safe.h"

namespace {

// Signals when the failed task has been reported (it logs right after).
class TaskFailed : public logging::Hook {
 public:
  std::vector<logging::Level> Levels() const override { return {logging::Level::kError}; }
  void Fire(const logging::Entry&) override { seen.store(true); }
  std::atomic<bool> seen{false};
};

}  // namespace

int main(int argc, char** argv) {
  safe::InitSentry("main");
  safe::InitPanicHandler(argv);
  std::string mode = argc > 1 ? argv[1] : "";
  std::printf("worker running\n");
  std::fflush(stdout);
  if (mode == "throw") throw std::runtime_error("boom from worker");
  if (mode == "segv") std::raise(SIGSEGV);
  if (mode == "exit3") return 3;
  if (mode == "task") {
    auto hook = std::make_shared<TaskFailed>();
    logging::AddHook(hook);
    safe::StartSafe([] { throw std::runtime_error("task failed on purpose"); });
    for (int i = 0; i < 1000 && !hook->seen.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    safe::Flush(std::chrono::seconds(5));
    std::printf("still alive\n");
    return 0;
  }
  if (mode == "wait") {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
  return 0;
}
