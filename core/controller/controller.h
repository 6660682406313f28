// The REST controller: JSON over HTTP on the "-ext-ctl" address. Every
// request except a CORS preflight needs "Authorization: Bearer <secret>"
// when a secret is set.
#pragma once

#include <memory>
#include <string>

#include "core/engine/engine.h"

namespace core::controller {

class Controller {
 public:
  Controller(asio::any_io_executor ex, engine::Engine& engine, std::string secret);
  ~Controller();
  // Listens on "host:port". Throws boost::system::system_error or
  // std::invalid_argument for a bad address.
  void Listen(const std::string& host_port);
  tcp::endpoint endpoint() const;
  void Stop();

  struct State;  // shared with the sessions

 private:
  std::shared_ptr<State> state_;
};

// True when the header carries exactly "Bearer <secret>"; compares in
// constant time.
bool Authorized(std::string_view header, std::string_view secret);
// Decodes %XX escapes; nullopt for a broken escape.
std::optional<std::string> UrlDecode(std::string_view text);

}  // namespace core::controller
