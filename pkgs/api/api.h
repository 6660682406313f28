// The control API frame: a router over in-memory HTTP records (Beast's
// request and response), the reply envelope, the body binder, and the list of
// route builders that start-up runs.
//
// The router is not bound to any socket: a transport (the window's URI
// scheme, serve mode, the daemon's Unix socket) hands it a request and writes
// back the response it returns. `Router::Serve` may run on many threads at
// once; routes are added during start-up, before requests arrive.
//
// Reply envelope: 200 {"data": value}, 204 without a body, 400 {"error": text}.
// Errors a handler returns to the router: an HTTP error answers its status
// with {"message": text}; any other error 500 {"message": "Internal Server
// Error"}. Unknown paths 404, known paths with another method 405. A HEAD
// request is served like GET and answered without a body.
#pragma once

// clang-format off
#include <utility>  // before the Asio and Beast headers (GCC 12 + Boost 1.74)
// clang-format on

#include <boost/beast/http.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkgs/errors/errors.h"
#include "pkgs/registry/registry.h"

namespace api {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// What a handler or middleware returns to the router: nothing, an HTTP error
// (its own status and message), or any other error (answered as 500).
class HandlerError {
 public:
  HandlerError() = default;
  HandlerError(errors::Error err) : error_(std::move(err)) {}  // NOLINT: implicit on purpose
  static HandlerError HTTP(http::status status, std::string message);

  explicit operator bool() const { return static_cast<bool>(error_); }
  // The HTTP status of an HTTP error; unknown (0) for any other error.
  http::status status() const { return status_; }
  const errors::Error& error() const { return error_; }

 private:
  errors::Error error_;
  http::status status_ = http::status::unknown;
};

// One request being served: the request, its path parameters, and the
// response a handler writes. Used by one thread at a time.
class Context {
 public:
  explicit Context(const Request& request);

  const Request& request() const { return request_; }
  // The path of the request target, without the query.
  std::string_view Path() const;
  // A ":name" path parameter (percent-decoded), or "".
  std::string Param(std::string_view name) const;
  const std::map<std::string, std::string>& Params() const { return params_; }
  // The first value of a query parameter (decoded), or "".
  std::string QueryParam(std::string_view name) const;

  // Writing the reply. A second write returns an error and changes nothing.
  HandlerError JSON(http::status status, const nlohmann::ordered_json& body);
  HandlerError NoContent(http::status status);
  HandlerError Blob(http::status status, std::string_view content_type, std::string body);
  // True once a reply was written.
  bool Committed() const { return committed_; }
  Response& response() { return response_; }

  // Writes the reply the router's general error handling gives for `err`
  // (nothing when a reply was already written). Middleware that must see the
  // final status calls this and returns no error.
  void HandleError(const HandlerError& err);

 private:
  friend class Router;
  const Request& request_;
  std::map<std::string, std::string> params_;
  Response response_;
  bool committed_ = false;
};

class Router;

using Handler = std::function<HandlerError(Context&)>;
using Middleware = std::function<Handler(Handler next)>;
// Where the router writes its own diagnostics (the recovery layer's lines).
using LogOutput = std::function<void(std::string_view)>;

// A set of routes under a common prefix with its own middleware (inside the
// router's). `Use` applies to routes added afterwards through this group.
class Group {
 public:
  Group(Router& router, std::string prefix, std::vector<Middleware> middleware);
  void Use(Middleware middleware);
  Group MakeGroup(std::string_view prefix);
  void Add(http::verb method, std::string_view path, Handler handler);
  void GET(std::string_view path, Handler h) { Add(http::verb::get, path, std::move(h)); }
  void POST(std::string_view path, Handler h) { Add(http::verb::post, path, std::move(h)); }
  void PUT(std::string_view path, Handler h) { Add(http::verb::put, path, std::move(h)); }
  void PATCH(std::string_view path, Handler h) { Add(http::verb::patch, path, std::move(h)); }
  void DELETE(std::string_view path, Handler h) { Add(http::verb::delete_, path, std::move(h)); }

 private:
  Router& router_;
  std::string prefix_;
  std::vector<Middleware> middleware_;
};

// Paths are exact ("/api/clash/" and "/api/clash" differ); a ":name" segment
// matches one non-empty segment; a literal segment wins over a parameter.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Router-level middleware, run around every request (also 404 and 405),
  // outermost first in the order added.
  void Use(Middleware middleware);
  Group MakeGroup(std::string_view prefix);
  void Add(http::verb method, std::string_view path, Handler handler,
           std::vector<Middleware> middleware = {});
  void GET(std::string_view path, Handler h) { Add(http::verb::get, path, std::move(h)); }
  void POST(std::string_view path, Handler h) { Add(http::verb::post, path, std::move(h)); }

  // Serves one request; safe to call from many threads at once. The response
  // is complete (Content-Length set, version and keep-alive from the request).
  Response Serve(const Request& request) const;

  void SetLogOutput(LogOutput output);
  void Log(std::string_view text) const;

 private:
  struct Route;
  struct Match;
  Match Find(std::string_view path, http::verb method) const;

  // Guards routes_, middleware_ and log_output_: written during start-up,
  // read by every request.
  mutable std::shared_mutex mu_;
  std::vector<Route> routes_;
  std::vector<Middleware> middleware_;
  LogOutput log_output_;
};

// Middleware layers.
// Outermost layer: an exception escaping `next` is written to the router's
// log as "[PANIC RECOVER] <what> <stack>\n" and answered 500.
Middleware Recover(const Router& router);
// Gives each request a crash-report scope carrying the request (without its
// body, cookies and credentials); an exception escaping the handler is
// reported and swallowed, so the request ends as an empty 200.
Middleware CrashReport();
// For the daemon: after each request whose final status is 400 or more, adds
// the breadcrumb "request error: uri(<uri>) status(<n>)" and writes
// "REQUEST ERROR: uri: <uri>, status: <n>\n" to `output` (standard output
// when empty).
Middleware RequestLogger(LogOutput output = {});

// The control API: one router with the recovery and crash-report layers and
// "GET /api/version". Route families add their groups to `router()`.
class Backend {
 public:
  Backend();
  Router& router() { return router_; }
  Response Serve(const Request& request) const { return router_.Serve(request); }

 private:
  Router router_;
};

// Builds the `Backend` (never fails); registered as the Backend constructor.
errors::Result<std::shared_ptr<Backend>> BuildBackend(registry::Registry& registry);

// Route builders: each takes what it needs from the registry and adds its
// group to the Backend. Register them before start-up runs them.
using RouteBuilder = std::function<errors::Error(registry::Registry&)>;
void RegisterHandler(RouteBuilder builder);
// Runs every registered builder in registration order; stops at the first
// error and returns it.
errors::Error RunHandlers(registry::Registry& registry);

// The dispatch rule of every transport: a path beginning with "/api" goes to
// the Backend, anything else to the asset handler (404 until one is set).
class Dispatcher {
 public:
  using AssetHandler = std::function<Response(const Request&)>;
  explicit Dispatcher(std::shared_ptr<Backend> backend);
  void SetAssetHandler(AssetHandler handler);
  Response operator()(const Request& request) const;

 private:
  std::shared_ptr<Backend> backend_;
  mutable std::mutex mu_;  // guards assets_
  std::shared_ptr<const AssetHandler> assets_;
};

// Replies.
// 400 {"error": text} when `err` is set, else 200 {"data": value}.
template <typename T>
HandlerError WithDataResponse(Context& c, const T& value, const errors::Error& err = {});
// 400 {"error": text} when `err` is set, else 204 without a body.
HandlerError WithEmptyResponse(Context& c, const errors::Error& err = {});

// Binds the request into one JSON object: path parameters, then query
// parameters for GET, DELETE and HEAD, then the body by content type (JSON
// object or URL-encoded form; anything else is an unsupported media type).
// Later sources override earlier keys. Errors carry a stack.
errors::Result<nlohmann::ordered_json> BindRequest(const Context& c);

// Decodes the request into a new T with from_json (records must accept
// missing keys and keep their zero value). Nothing bound gives T{}.
// Failures are returned with a stack, so they are not HTTP errors.
template <typename T>
errors::Result<T> ParseBody(const Context& c);

// ---- implementation of the templates ----

namespace internal {
HandlerError WriteData(Context& c, nlohmann::ordered_json data, const errors::Error& err);
errors::Error DecodeError(const std::exception& e);
}  // namespace internal

// Records may define to_json/from_json for ordered_json (the macros of
// nlohmann do) or only for json; both work.
template <typename T>
HandlerError WithDataResponse(Context& c, const T& value, const errors::Error& err) {
  if (err) return internal::WriteData(c, nullptr, err);
  if constexpr (requires(nlohmann::ordered_json & j) { j = value; }) {
    return internal::WriteData(c, nlohmann::ordered_json(value), err);
  } else {
    return internal::WriteData(c, nlohmann::ordered_json(nlohmann::json(value)), err);
  }
}

template <typename T>
errors::Result<T> ParseBody(const Context& c) {
  auto bound = BindRequest(c);
  if (!bound.ok()) return bound.error();
  if (bound->empty()) return T{};
  try {
    if constexpr (requires(const nlohmann::ordered_json& j) { j.template get<T>(); }) {
      return bound->template get<T>();
    } else {
      return nlohmann::json(*bound).template get<T>();
    }
  } catch (const std::exception& e) {
    return internal::DecodeError(e);
  }
}

}  // namespace api
