// Private to the controller: the request router and its handlers.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/controller/controller.h"

namespace core::controller {

namespace beast = boost::beast;
namespace http = beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Json = nlohmann::ordered_json;

struct Context {
  engine::Engine& engine;
  beast::tcp_stream& stream;  // for the streaming answers
};

Response JsonResponse(http::status status, const Json& body);

// Answers a request, or serves a stream on ctx.stream and answers nullopt.
awaitable<std::optional<Response>> Route(Context& ctx, const Request& req);

// Streams for GET /traffic and GET /logs: chunked JSON lines until the
// client goes away.
awaitable<void> StreamTraffic(Context& ctx, const Request& req);
awaitable<void> StreamLogs(Context& ctx, const Request& req, log::Level min);

}  // namespace core::controller
