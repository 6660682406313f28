// Private: who may use the serve-mode server, and removing the secret from
// requests before they go on.
#pragma once

#include <string>
#include <vector>

#include "pkgs/api/api.h"

namespace serve::access {

struct Expected {
  std::string secret;
  // The accepted Host values, e.g. "127.0.0.1:4711" and "localhost:4711".
  std::vector<std::string> hosts;
};

enum class Verdict { kAllow, kUnauthorized, kForbidden };

struct Decision {
  Verdict verdict = Verdict::kUnauthorized;
  bool set_cookie = false;  // the secret came in the query
};

// Host and Origin first (403), then the secret (401).
Decision Check(const api::Request& request, const Expected& expected);

// Drops the token query parameter and the Cookie and Authorization headers.
void StripCredentials(api::Request& request);

// The Set-Cookie value that carries the secret.
std::string SessionCookie(const std::string& secret);

}  // namespace serve::access
