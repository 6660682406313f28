// Test support: a small HTTP server on a Unix-domain socket or on a loopback
// TCP port that answers with a control API router the test fills in. Tests
// use it as a stand-in for the daemon (on a temporary socket) and for the
// proxy core's REST controller, and read back what was asked of it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkgs/api/api.h"

namespace servicemode::testing {

// One request as the stand-in received it.
struct Seen {
  std::string method;
  std::string target;
  std::string body;
  std::string authorization;
};

class StandinServer {
 public:
  // Listens on `socket_path` (replacing a stale file).
  static std::unique_ptr<StandinServer> OnUnixSocket(const std::string& socket_path);
  // Listens on 127.0.0.1 with a port of the system's choice.
  static std::unique_ptr<StandinServer> OnLoopback();
  ~StandinServer();  // stops serving and closes every connection

  api::Router& router() { return router_; }
  uint16_t port() const;
  // Every request served so far, in order.
  std::vector<Seen> Requests() const;
  // Requests whose method and target are these.
  size_t Count(const std::string& method, const std::string& target) const;

  struct Impl;  // the listener (public for the session code only)

 private:
  StandinServer();
  api::Router router_;
  std::unique_ptr<Impl> impl_;
};

// A fresh path for a socket in a new temporary folder (removed by the
// caller through RemoveSocketDir).
std::string TempSocketPath();
void RemoveSocketDir(const std::string& socket_path);

}  // namespace servicemode::testing
