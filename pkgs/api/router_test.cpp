/*
 * Tests route matching, error replies, HEAD handling, the reach of middleware and the Dispatcher's
 * split between the API router and the asset handler. Most tests are tables of requests served
 * through Backend, Router or Dispatcher, with BodyJson parsing each reply. Backends here are
 * default ones, so they carry the version route and the recovery and crash-report layers.
 */
#include <gtest/gtest.h>

#include "pkgs/api/api.h"
#include "pkgs/api/test_util.h"

namespace api {
namespace {

using testing::BodyJson;
using testing::MakeRequest;

TEST(Backend, AnswersVersionAndGeneralErrors) {
  Backend backend;
  backend.router().POST("/api/broken", [](Context& c) -> HandlerError {
    auto body = ParseBody<nlohmann::json>(c);
    // A parse failure is a plain error, not an HTTP one, so the router answers the generic 500.
    if (!body.ok()) return body.error();  // handed to the router as it is
    return c.NoContent(http::status::no_content);
  });
  // The no-op deleter lets the Dispatcher share this stack Backend without owning it; the backend
  // outlives dispatch in this scope.
  Dispatcher dispatch(std::shared_ptr<Backend>(&backend, [](Backend*) {}));
  struct Case {
    http::verb method;
    std::string target;
    std::string body;
    unsigned status;
    nlohmann::json reply;
  };
  const Case cases[] = {
      {http::verb::get, "/api/version", "", 200, {{"status", "OK"}}},
      {http::verb::get, "/api/version?x=1", "", 200, {{"status", "OK"}}},
      {http::verb::get, "/apifoo", "", 404, {{"message", "Not Found"}}},
      {http::verb::get, "/api", "", 404, {{"message", "Not Found"}}},
      {http::verb::get, "/api/version/", "", 404, {{"message", "Not Found"}}},
      {http::verb::post, "/api/version", "", 405, {{"message", "Method Not Allowed"}}},
      {http::verb::post, "/api/broken", "{not json", 500, {{"message", "Internal Server Error"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response res = dispatch(MakeRequest(c.method, c.target, c.body, "application/json"));
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(BodyJson(res), c.reply);
    // Error replies too get a Content-Length equal to their body size.
    EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));
  }
}

TEST(Backend, WrongMethodNamesTheAllowedOnes) {
  Backend backend;
  backend.router().POST("/api/version",
                        [](Context& c) { return c.NoContent(http::status::no_content); });
  Response res = backend.Serve(MakeRequest(http::verb::delete_, "/api/version"));
  EXPECT_EQ(res.result_int(), 405);
  // The constructor's GET comes before this POST in registration order.
  EXPECT_EQ(res[http::field::allow], "GET, POST");
}

TEST(Backend, HeadGetsTheStatusWithoutABody) {
  Backend backend;
  Response ok = backend.Serve(MakeRequest(http::verb::head, "/api/version"));
  EXPECT_EQ(ok.result_int(), 200);
  EXPECT_EQ(ok.body(), "");
  EXPECT_EQ(ok[http::field::content_length], "15");  // the length of {"status":"OK"}

  Response missing = backend.Serve(MakeRequest(http::verb::head, "/api/nothing"));
  EXPECT_EQ(missing.result_int(), 404);
  // A 404 answer to HEAD is bodyless as well.
  EXPECT_EQ(missing.body(), "");
}

TEST(Router, MatchesExactPathsAndParameters) {
  Router router;
  // Each route echoes its name and the parameters Find bound.
  auto echo = [](std::string name) {
    return [name](Context& c) {
      nlohmann::ordered_json params = c.Params();
      return c.JSON(http::status::ok, {{"route", name}, {"params", params}});
    };
  };
  auto group = router.MakeGroup("/api/state");
  // The parameter route is registered first, yet "/api/state/fixed" still picks the literal
  // because Fit prefers literals.
  group.GET("/:key", echo("param"));
  group.GET("/fixed", echo("literal"));
  router.POST("/api/clash/", echo("slash"));
  router.GET("/api/a/:x/b/:y", echo("two"));

  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string route;
    nlohmann::json params;
  };
  const Case cases[] = {
      {http::verb::get, "/api/state/app.state.user", 200, "param", {{"key", "app.state.user"}}},
      {http::verb::get, "/api/state/fixed", 200, "literal", nlohmann::json::object()},
      {http::verb::get, "/api/state/a%20b%2Fc", 200, "param", {{"key", "a b/c"}}},
      {http::verb::get, "/api/state/", 404, "", nullptr},
      {http::verb::get, "/api/state/a/b", 404, "", nullptr},
      {http::verb::get, "/api/state/%zz", 400, "", nullptr},
      {http::verb::post, "/api/clash/", 200, "slash", nlohmann::json::object()},
      {http::verb::post, "/api/clash", 404, "", nullptr},
      {http::verb::get, "/api/a/1/b/2?q", 200, "two", {{"x", "1"}, {"y", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response res = router.Serve(MakeRequest(c.method, c.target));
    EXPECT_EQ(res.result_int(), c.status);
    // Non-200 replies carry the router's error body, not the echo.
    if (c.status != 200) continue;
    EXPECT_EQ(BodyJson(res)["route"], c.route);
    EXPECT_EQ(BodyJson(res)["params"], c.params);
  }
}

TEST(Router, HandlerErrorsAnswerTheirOwnStatus) {
  Router router;
  router.GET("/teapot", [](Context&) {
    // The status given to HandlerError::HTTP is used as it is, with the message in the body.
    return HandlerError::HTTP(http::status::too_many_requests, "slow down");
  });
  router.GET("/plain", [](Context&) -> HandlerError { return errors::Error("disk full"); });
  // An empty error with nothing written ends as an empty 200.
  router.GET("/silent", [](Context&) -> HandlerError { return {}; });

  Response teapot = router.Serve(MakeRequest(http::verb::get, "/teapot"));
  EXPECT_EQ(teapot.result_int(), 429);
  EXPECT_EQ(BodyJson(teapot), (nlohmann::json{{"message", "slow down"}}));

  Response plain = router.Serve(MakeRequest(http::verb::get, "/plain"));
  EXPECT_EQ(plain.result_int(), 500);
  EXPECT_EQ(BodyJson(plain), (nlohmann::json{{"message", "Internal Server Error"}}));

  Response silent = router.Serve(MakeRequest(http::verb::get, "/silent"));
  EXPECT_EQ(silent.result_int(), 200);
  EXPECT_EQ(silent.body(), "");
}

TEST(Router, GroupMiddlewareWrapsOnlyItsRoutes) {
  Router router;
  std::vector<std::string> order;
  auto tag = [&order](std::string name) -> Middleware {
    return [&order, name](Handler next) -> Handler {
      return [&order, name, next](Context& c) {
        order.push_back(name);
        return next(c);
      };
    };
  };
  // Router middleware wraps outside the group's layer, so "outer" is recorded before "group".
  router.Use(tag("outer"));
  auto group = router.MakeGroup("/g");
  group.Use(tag("group"));
  group.GET("/x", [](Context& c) { return c.NoContent(http::status::no_content); });
  router.GET("/y", [](Context& c) { return c.NoContent(http::status::no_content); });

  router.Serve(MakeRequest(http::verb::get, "/g/x"));
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "group"}));
  order.clear();
  router.Serve(MakeRequest(http::verb::get, "/y"));
  router.Serve(MakeRequest(http::verb::get, "/missing"));  // router middleware sees 404s too
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "outer"}));
}

TEST(Dispatcher, SendsApiPathsToTheRouterAndTheRestToAssets) {
  auto backend = std::make_shared<Backend>();
  Dispatcher dispatch(backend);
  // With no asset handler set, non-API paths get the plain-text 404.
  Response before = dispatch(MakeRequest(http::verb::get, "/index.html"));
  EXPECT_EQ(before.result_int(), 404);

  dispatch.SetAssetHandler([](const Request& req) {
    Response res{http::status::ok, req.version()};
    res.body() = "asset " + std::string(req.target());
    res.prepare_payload();
    return res;
  });
  EXPECT_EQ(dispatch(MakeRequest(http::verb::get, "/index.html")).body(), "asset /index.html");
  // "/ap" is shorter than the "/api" prefix, so it goes to the assets.
  EXPECT_EQ(dispatch(MakeRequest(http::verb::get, "/ap")).body(), "asset /ap");
  // "/apifoo" starts with "/api" and gets the router's JSON 404, not the asset handler.
  Response api = dispatch(MakeRequest(http::verb::get, "/apifoo"));
  EXPECT_EQ(api.result_int(), 404);
  EXPECT_EQ(BodyJson(api), (nlohmann::json{{"message", "Not Found"}}));
}

}  // namespace
}  // namespace api
