// HTTP clients on libcurl: the program's user agent, no proxy (neither the
// system's nor the environment's), optional Unix-domain socket.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "pkgs/errors/errors.h"

namespace http {

// "VUSK/5.2.5 (<platform>)": "macOS <release>; amd64" on macOS, "Linux
// <release>; amd64" on Linux; the release is uname's, "unknown" when uname
// fails.
std::string CurrentUserAgent();
// The platform text for a kernel release (exposed for tests).
std::string PlatformText(const std::string& os_name, const std::optional<std::string>& release);

struct Request {
  std::string method = "GET";
  std::string url;
  std::map<std::string, std::string> headers;
  std::string body;
};

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{0};    // 0: no limit
  std::optional<std::string> unix_socket;  // dial this socket instead of the host
  bool follow_redirects = false;
  // Sent with every request unless the request sets the same header.
  std::map<std::string, std::string> headers;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  // Sends the request; a transport failure (refused, timed out, ...) is the
  // error. Any HTTP status is a response, not an error.
  errors::Result<Response> Do(const Request& request) const;
  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

// A general client whose every request carries "User-Agent" with
// CurrentUserAgent(). Time limits are the caller's.
Client BuildRestClient(ClientOptions options = {});

}  // namespace http
