// The page's runtime channel in serve mode: the event bus over a WebSocket.
// Serve mode calls ServeRuntimeSocket for an upgrade request to
// kRuntimeSocketPath once the request has passed its access checks (host,
// origin, secret); the page's runtime module connects there by itself.
#pragma once

// clang-format off
#include <utility>  // before Asio headers (GCC 12 + Boost 1.74)
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <string_view>

#include "pkgs/shell/events.h"

namespace shell {

inline constexpr std::string_view kRuntimeSocketPath = "/runtime/ws";

// Takes over the connection of `upgrade` (a WebSocket upgrade request already
// read from `stream`): accepts the WebSocket, attaches it to `bus` as a page
// connection, hands every text message to the bus, and detaches when the
// page or the network closes it. Idle connections are pinged and dropped
// when they stop answering. The stream's executor must not run handlers
// concurrently (a strand or a one-thread io_context).
boost::asio::awaitable<void> ServeRuntimeSocket(
    boost::beast::tcp_stream stream,
    boost::beast::http::request<boost::beast::http::string_body> upgrade, EventBus& bus);

}  // namespace shell
