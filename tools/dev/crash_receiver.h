// Test support: runs tools/dev/crash_receiver.py on a free loopback port and
// reads back what it received.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace devtools {

class CrashReceiver {
 public:
  // Starts the receiver and waits until it listens.
  CrashReceiver();
  ~CrashReceiver();
  CrashReceiver(const CrashReceiver&) = delete;
  CrashReceiver& operator=(const CrashReceiver&) = delete;

  // A DSN that points at this receiver.
  std::string Dsn() const;
  // Every envelope received so far (see crash_receiver.py for the shape).
  nlohmann::json Received() const;
  // Waits until at least `count` envelopes arrived or `limit` passed.
  nlohmann::json WaitFor(size_t count, std::chrono::milliseconds limit) const;
  void Clear() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace devtools
