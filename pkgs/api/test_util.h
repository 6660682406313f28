// Small helpers shared by the api tests.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "pkgs/api/api.h"

namespace api::testing {

// Builds an HTTP/1.1 request (version 11). Content-Type is set only when `content_type` is
// non-empty, and prepare_payload sets the length from the body.
inline Request MakeRequest(http::verb method, std::string target, std::string body = "",
                           std::string content_type = "") {
  Request req{method, target, 11};
  if (!content_type.empty()) req.set(http::field::content_type, content_type);
  req.body() = std::move(body);
  req.prepare_payload();
  return req;
}

inline nlohmann::json BodyJson(const Response& res) {
  // Exceptions are off, so a body that is not JSON yields a discarded value instead of throwing.
  return nlohmann::json::parse(res.body(), nullptr, false);
}

}  // namespace api::testing
