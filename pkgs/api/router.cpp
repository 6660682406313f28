// The router: route table, matching, the request context and the general
// error handling.
#include <cstdio>

#include "pkgs/api/api.h"
#include "pkgs/api/url.h"

namespace api {

// Carries an explicit status that HandleError answers with, using the message as "message"; errors
// built any other way keep status unknown and get the generic 500.
HandlerError HandlerError::HTTP(http::status status, std::string message) {
  HandlerError e{errors::Error(std::move(message))};
  e.status_ = status;
  return e;
}

// ---- Context ----

Context::Context(const Request& request) : request_(request) {}

// Only the path part of the target, without the query, takes part in route matching.
std::string_view Context::Path() const {
  return url::TargetPath(std::string_view(request_.target().data(), request_.target().size()));
}

// An absent name gives "", and Fit rejects empty segments, so a matched parameter is never empty.
std::string Context::Param(std::string_view name) const {
  auto it = params_.find(std::string(name));
  return it == params_.end() ? std::string() : it->second;
}

// Re-parses the query on every call and returns the first decoded value whose key matches.
std::string Context::QueryParam(std::string_view name) const {
  std::string_view target(request_.target().data(), request_.target().size());
  for (auto& [key, value] : url::ParsePairs(url::TargetQuery(target))) {
    if (key == name) return value;
  }
  return {};
}

// A response is written once: a second write returns an error and leaves the first reply
// untouched, and committed_ tells HandleError and Finish that a reply exists.
HandlerError Context::Blob(http::status status, std::string_view content_type, std::string body) {
  if (committed_) return errors::Error("response already committed");
  committed_ = true;
  response_.result(status);
  if (!content_type.empty()) {
    response_.set(http::field::content_type,
                  boost::beast::string_view(content_type.data(), content_type.size()));
  }
  response_.body() = std::move(body);
  return {};
}

HandlerError Context::JSON(http::status status, const nlohmann::ordered_json& body) {
  // Texts that are not valid UTF-8 (raw stored bytes) become U+FFFD instead
  // of failing the reply.
  return Blob(status, "application/json; charset=UTF-8",
              body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// No Content-Type is set, and Finish strips the body and length for bodiless statuses such as 204.
HandlerError Context::NoContent(http::status status) { return Blob(status, "", ""); }

// Does nothing on success or after a reply was written, so a handler that answered and also
// returned an error keeps its answer. Plain errors get the generic 500, so their message is not
// sent.
void Context::HandleError(const HandlerError& err) {
  if (!err || committed_) return;
  if (err.status() != http::status::unknown) {
    JSON(err.status(), {{"message", err.error().message()}});
  } else {
    JSON(http::status::internal_server_error, {{"message", "Internal Server Error"}});
  }
}

// ---- Group ----

Group::Group(Router& router, std::string prefix, std::vector<Middleware> middleware)
    : router_(router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}

// Add copies the list when it registers a route, so this applies only to routes added after the
// call.
void Group::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

// The child gets the joined prefix and a copy of the current middleware, so later Use calls on
// either group do not affect the other.
Group Group::MakeGroup(std::string_view prefix) {
  return Group(router_, prefix_ + std::string(prefix), middleware_);
}

// The prefix is joined by plain concatenation, e.g. "/api/state" + "/:key".
void Group::Add(http::verb method, std::string_view path, Handler handler) {
  router_.Add(method, prefix_ + std::string(path), std::move(handler), middleware_);
}

// ---- Router ----

struct Router::Route {
  http::verb method;
  // Stored as split, without unescaping; Find unescapes only the request's segments.
  std::vector<std::string> pattern;  // literal segments, or ":name"
  // Group middleware is baked in at Add; router middleware is added per request in Serve.
  Handler handler;                   // already wrapped in its group's middleware
};

struct Router::Match {
  Handler handler;
  std::map<std::string, std::string> params;
};

namespace {

// A lone ":" is a literal segment.
bool IsParam(const std::string& segment) { return segment.size() > 1 && segment[0] == ':'; }

// How well a route's pattern fits the path: empty when it does not; else one
// flag per segment, true for a literal match, so comparing the vectors makes
// literals win over parameters at the first place they differ.
std::optional<std::vector<bool>> Fit(const std::vector<std::string>& pattern,
                                     const std::vector<std::string>& segments) {
  // Segment counts must be equal, so "/api/state/a/b" does not fit "/api/state/:key".
  if (pattern.size() != segments.size()) return std::nullopt;
  std::vector<bool> fit;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (IsParam(pattern[i])) {
      // An empty segment, as in "/api/state/", is no parameter value, so that path gets a 404.
      if (segments[i].empty()) return std::nullopt;
      fit.push_back(false);
    } else if (pattern[i] == segments[i]) {
      fit.push_back(true);
    } else {
      return std::nullopt;
    }
  }
  // E.g. for the path api/state/fixed, ":key" fits as {true,true,false} and "fixed" as
  // {true,true,true}; the larger vector wins, so the literal is chosen whatever the registration
  // order.
  return fit;
}

// Wraps a fixed error as a handler, so 400, 404 and 405 answers go through router middleware like
// real routes.
Handler Fail(HandlerError err) {
  return [err](Context&) { return err; };
}

}  // namespace

// By default log text goes to stderr and is flushed after each write.
Router::Router()
    : log_output_([](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
      }) {}

Router::~Router() = default;

// Applied in Serve to every request, including routes added earlier; the first layer added is the
// outermost.
void Router::Use(Middleware middleware) {
  std::unique_lock lock(mu_);
  middleware_.push_back(std::move(middleware));
}

Group Router::MakeGroup(std::string_view prefix) { return Group(*this, std::string(prefix), {}); }

// Wrapping in reverse makes the first layer outermost: for [A, B] the handler becomes A(B(h)), so
// A runs first.
void Router::Add(http::verb method, std::string_view path, Handler handler,
                 std::vector<Middleware> middleware) {
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) handler = (*it)(handler);
  Route route{method, {}, std::move(handler)};
  for (auto segment : url::SplitPath(path)) route.pattern.emplace_back(segment);
  std::unique_lock lock(mu_);
  routes_.push_back(std::move(route));
}

Router::Match Router::Find(std::string_view path, http::verb method) const {
  std::vector<std::string> segments;
  // Segments are unescaped after splitting, so "a%20b%2Fc" stays one segment, "a b/c".
  for (auto raw : url::SplitPath(path)) {
    auto decoded = url::Unescape(raw, false);
    // An escape that cannot be decoded, such as "%zz", answers 400 with no parameters.
    if (!decoded) return {Fail(HandlerError::HTTP(http::status::bad_request, "Bad Request")), {}};
    segments.push_back(std::move(*decoded));
  }
  const Route* best = nullptr;
  const Route* best_get = nullptr;  // HEAD falls back to GET
  std::vector<bool> best_fit, best_get_fit;
  // Collects each method whose route fits the path, in registration order and without repeats,
  // e.g. "GET, POST".
  std::string allowed;
  for (const auto& route : routes_) {
    auto fit = Fit(route.pattern, segments);
    if (!fit) continue;
    std::string name(http::to_string(route.method));
    if (allowed.find(name) == std::string::npos) allowed += (allowed.empty() ? "" : ", ") + name;
    // Strict comparison keeps the first registered route among equally good fits.
    if (route.method == method && (!best || *fit > best_fit)) best = &route, best_fit = *fit;
    if (route.method == http::verb::get && (!best_get || *fit > best_get_fit)) {
      best_get = &route, best_get_fit = *fit;
    }
  }
  // A HEAD request uses the best GET route only when no HEAD route fits; Finish then drops the
  // body.
  if (!best && method == http::verb::head) best = best_get;
  if (!best) {
    // No route fits the path in any method, so the answer is 404.
    if (allowed.empty())
      return {Fail(HandlerError::HTTP(http::status::not_found, "Not Found")), {}};
    // The path fits but the method does not: the Allow header is set without committing, so
    // HandleError still writes the 405 body.
    return {[allowed](Context& c) -> HandlerError {
              c.response().set(http::field::allow, allowed);
              return HandlerError::HTTP(http::status::method_not_allowed, "Method Not Allowed");
            },
            {}};
  }
  // The handler is copied, so it stays valid after Serve releases the lock.
  Match match{best->handler, {}};
  for (size_t i = 0; i < best->pattern.size(); ++i) {
    // The parameter name drops the leading colon, and the value is the decoded segment.
    if (IsParam(best->pattern[i])) match.params[best->pattern[i].substr(1)] = segments[i];
  }
  return match;
}

namespace {

// 1xx, 204 and 304 replies carry no body.
bool StatusHasNoBody(unsigned status) { return status < 200 || status == 204 || status == 304; }

void Finish(Context& c, const Request& request) {
  Response& res = c.response();
  // A request that wrote nothing and returned no error ends as an empty 200.
  if (!c.Committed()) res.result(http::status::ok);  // nothing written: an empty 200
  res.version(request.version());
  res.keep_alive(request.keep_alive());
  // Both body and length are removed; the 204 test checks that no Content-Length is present.
  if (StatusHasNoBody(res.result_int())) {
    res.body().clear();
    res.erase(http::field::content_length);
    return;
  }
  if (request.method() == http::verb::head) {
    // The status and the length the body would have, without the body.
    size_t length = res.body().size();
    res.body().clear();
    // HEAD reports the length the body would have, e.g. 15 for /api/version.
    res.content_length(length);
    return;
  }
  // Sets Content-Length from the body, so every other reply has a length matching its body.
  res.prepare_payload();
}

}  // namespace

// Matching and wrapping happen under the shared lock, so Add and Use wait meanwhile. The handler
// runs after the lock is released, so handlers and middleware may log or register routes.
Response Router::Serve(const Request& request) const {
  Context c(request);
  Handler chain;
  {
    std::shared_lock lock(mu_);
    Match match = Find(c.Path(), request.method());
    c.params_ = std::move(match.params);
    chain = std::move(match.handler);
    for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) chain = (*it)(chain);
  }
  HandlerError err;
  try {
    err = chain(c);
  } catch (...) {
    // Only reached without the recovery layer; the process must go on.
    err = errors::Error("unhandled exception");
  }
  // Turns a returned error into a reply only if nothing was committed.
  c.HandleError(err);
  Finish(c, request);
  return std::move(c.response());
}

void Router::SetLogOutput(LogOutput output) {
  std::unique_lock lock(mu_);
  log_output_ = std::move(output);
}

// The callback is copied under the lock and called after it is released, so a slow writer does not
// hold up Add, Use or SetLogOutput.
void Router::Log(std::string_view text) const {
  LogOutput output;
  {
    std::shared_lock lock(mu_);
    output = log_output_;
  }
  // An empty callback drops the text.
  if (output) output(text);
}

}  // namespace api
