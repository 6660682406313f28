// The Backend, the list of route builders, the dispatch rule and the reply
// envelope.
#include "pkgs/api/api.h"
#include "pkgs/api/url.h"

namespace api {

// Routes and layers registered with Use wrap every request at Serve time, including the 404 and
// 405 answers that Find builds, and the first layer added runs outermost.
Backend::Backend() {
  // Recovery is the outer layer, crash reporting the inner one.
  router_.Use(Recover(router_));
  // Being inner, CrashReport catches a thrown exception first and returns an empty error, so
  // Recover never sees it and the request ends as an empty 200.
  router_.Use(CrashReport());
  // The reply body is {"status":"OK"}, 15 bytes, which the HEAD test checks as the Content-Length.
  router_.GET("/api/version", [](Context& c) {
    return c.JSON(http::status::ok, {{"status", "OK"}});
  });
}

// Factory for the registry: each call builds a default Backend and never returns an error.
errors::Result<std::shared_ptr<Backend>> BuildBackend(registry::Registry&) {
  return std::make_shared<Backend>();
}

namespace {

// Process-wide list that RegisterHandler fills and RunHandlers reads; the mutex lets builders
// register from several threads.
struct BuilderList {
  std::mutex mu;  // guards builders
  std::vector<RouteBuilder> builders;
};

// A function-local static is built on first use, so RegisterHandler works even when it is called
// from another static initializer.
BuilderList& Builders() {
  static BuilderList list;
  return list;
}

}  // namespace

// Appends without checking for duplicates, so a builder registered twice runs twice.
void RegisterHandler(RouteBuilder builder) {
  auto& list = Builders();
  std::lock_guard lock(list.mu);
  list.builders.push_back(std::move(builder));
}

// Copies the list under the lock and runs the copy without it, so a builder may call
// RegisterHandler without deadlocking; builders added during the run are not run in this pass.
errors::Error RunHandlers(registry::Registry& registry) {
  std::vector<RouteBuilder> builders;
  {
    auto& list = Builders();
    std::lock_guard lock(list.mu);
    builders = list.builders;
  }
  for (auto& build : builders) {
    // Stops at the first failing builder, e.g. "build routes: missing service"; routes added by
    // earlier builders stay in place.
    if (auto err = build(registry)) return errors::Wrap(err, "build routes");
  }
  return {};
}

// The backend must not be null: operator() dereferences it for every /api path.
Dispatcher::Dispatcher(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

// The handler is boxed outside the lock and swapped in under it, so a request that already copied
// the old pointer keeps that handler alive until it returns.
void Dispatcher::SetAssetHandler(AssetHandler handler) {
  auto shared = std::make_shared<const AssetHandler>(std::move(handler));
  std::lock_guard lock(mu_);
  assets_ = std::move(shared);
}

// The prefix test is textual and runs on the path without its query: "/apifoo" goes to the router
// and gets its JSON 404, while "/ap" goes to the asset handler.
Response Dispatcher::operator()(const Request& request) const {
  std::string_view target(request.target().data(), request.target().size());
  if (url::TargetPath(target).starts_with("/api")) return backend_->Serve(request);
  std::shared_ptr<const AssetHandler> assets;
  {
    std::lock_guard lock(mu_);
    assets = assets_;
  }
  // An asset handler that was never set (null pointer) or is an empty function both fall through
  // to the plain-text 404.
  if (assets && *assets) return (*assets)(request);
  Response res{http::status::not_found, request.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(request.keep_alive());
  // A HEAD request gets the 404 status and headers without the text.
  if (request.method() != http::verb::head) res.body() = "404 page not found\n";
  res.prepare_payload();
  return res;
}

// Answers 400 with {"error": message} when err is set, else 204 with no body; either way it
// returns whatever the Context write returned.
HandlerError WithEmptyResponse(Context& c, const errors::Error& err) {
  if (err) return c.JSON(http::status::bad_request, {{"error", err.message()}});
  return c.NoContent(http::status::no_content);
}

namespace internal {

// Success replies are wrapped as {"data": value}; ordered_json keeps a record's keys in their
// declared order.
HandlerError WriteData(Context& c, nlohmann::ordered_json data, const errors::Error& err) {
  if (err) return c.JSON(http::status::bad_request, {{"error", err.message()}});
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["data"] = std::move(data);
  return c.JSON(http::status::ok, body);
}

// Prefixes the parse exception's text with "decode request: " and attaches a stack, which the
// ParseBody failure tests require.
errors::Error DecodeError(const std::exception& e) {
  return errors::Trace(errors::Errorf("decode request: {}", e.what()), 1);
}

}  // namespace internal
}  // namespace api
