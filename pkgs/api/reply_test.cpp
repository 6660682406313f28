/*
 * Tests WithEmptyResponse, WithDataResponse and ParseBody, each run inside a one-route router so
 * replies pass through Serve and Finish. Info is a sample record whose JSON conversion leaves
 * missing keys at their defaults. The Parse helper captures ParseBody's result from inside the
 * route handler and reports "route not reached" when the request matched nothing.
 */
#include <gtest/gtest.h>

#include "pkgs/api/api.h"
#include "pkgs/api/test_util.h"

namespace api {
namespace {

using testing::BodyJson;
using testing::MakeRequest;

// Sample record; the defaults are what a key absent from the bound object leaves in place.
struct Info {
  std::string addr;
  int port = 0;
  bool tun_up = false;
};
// The WITH_DEFAULT form fills keys missing from the JSON with the value from a default-constructed
// Info instead of failing.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Info, addr, port, tun_up)

// Serves one request through a router whose only route runs `handler`.
Response ServeWith(Handler handler, Request request) {
  Router router;
  // The route pattern is the request target itself, so this helper is only used with targets that
  // carry no query.
  router.Add(request.method(), std::string(request.target()), std::move(handler));
  return router.Serve(request);
}

TEST(WithEmptyResponse, NoContentOrExactlyOneErrorKey) {
  Response ok = ServeWith([](Context& c) { return WithEmptyResponse(c); },
                          MakeRequest(http::verb::post, "/x"));
  EXPECT_EQ(ok.result_int(), 204);
  EXPECT_EQ(ok.body(), "");
  // Finish removes Content-Length from a 204, so the header is absent rather than 0.
  EXPECT_EQ(ok.count(http::field::content_length), 0u);

  Response failed =
      ServeWith([](Context& c) { return WithEmptyResponse(c, errors::Error("no daemon")); },
                MakeRequest(http::verb::post, "/x"));
  EXPECT_EQ(failed.result_int(), 400);
  EXPECT_EQ(BodyJson(failed), (nlohmann::json{{"error", "no daemon"}}));
}

TEST(WithDataResponse, WrapsTheValueOrTheError) {
  Response ok = ServeWith(
      [](Context& c) {
        return WithDataResponse(c, Info{"http://127.0.0.1:9090", 9090, true});
      },
      MakeRequest(http::verb::get, "/x"));
  EXPECT_EQ(ok.result_int(), 200);
  // The record's keys keep their declared order.
  EXPECT_EQ(ok.body(), R"({"data":{"addr":"http://127.0.0.1:9090","port":9090,"tun_up":true}})");

  Response failed = ServeWith(
      [](Context& c) { return WithDataResponse(c, Info{}, errors::Wrap(errors::Error("x"), "y")); },
      MakeRequest(http::verb::get, "/x"));
  EXPECT_EQ(failed.result_int(), 400);
  // Wrap joins the context and the cause as "y: x".
  EXPECT_EQ(BodyJson(failed), (nlohmann::json{{"error", "y: x"}}));

  // Stored bytes that are not UTF-8 still make a valid reply.
  Response raw = ServeWith([](Context& c) { return WithDataResponse(c, std::string("\x01\xff")); },
                           MakeRequest(http::verb::get, "/x"));
  EXPECT_EQ(raw.result_int(), 200);
  // Context::JSON's replace handler turns the invalid byte into U+FFFD in UTF-8, while the control
  // byte is escaped and parsed back unchanged.
  EXPECT_EQ(BodyJson(raw)["data"], "\x01\xEF\xBF\xBD");
}

// Runs ParseBody<Info> on one request to the route "/info/:addr".
errors::Result<Info> Parse(Request request) {
  // The optional stays empty when the request matches no route, e.g. a 404 or 405.
  std::optional<errors::Result<Info>> parsed;
  Router router;
  // The ":addr" segment binds the path value under the key addr, the same name as Info's field.
  router.Add(request.method(), "/info/:addr", [&parsed](Context& c) -> HandlerError {
    parsed = ParseBody<Info>(c);
    return {};
  });
  router.Serve(request);
  return parsed.value_or(errors::Error("route not reached"));
}

TEST(ParseBody, BindsParametersQueryAndBody) {
  struct Case {
    std::string name;
    Request request;
    Info want;
  };
  // Each case traces one binding rule: no body, body over path, first query value on GET, query
  // ignored on POST, and null body.
  const Case cases[] = {
      {"no body gives the zero record", MakeRequest(http::verb::post, "/info/a"), {"a", 0, false}},
      {"json body",
       MakeRequest(http::verb::post, "/info/a", R"({"port": 7, "tun_up": true})",
                   "application/json; charset=utf-8"),
       {"a", 7, true}},
      {"json body overrides the path",
       MakeRequest(http::verb::post, "/info/a", R"({"addr": "b"})", "application/json"),
       {"b", 0, false}},
      {"query on GET", MakeRequest(http::verb::get, "/info/a?addr=q&addr=r"), {"q", 0, false}},
      {"query ignored on POST", MakeRequest(http::verb::post, "/info/a?addr=q"), {"a", 0, false}},
      {"json null",
       MakeRequest(http::verb::put, "/info/a", "null", "application/json"),
       {"a", 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.request);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->addr, c.want.addr);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->tun_up, c.want.tun_up);
  }
}

TEST(ParseBody, FormBodiesBindAsTexts) {
  Request req = MakeRequest(http::verb::post, "/f", "user=a%40b.c&note=x+y&user=z",
                            "application/x-www-form-urlencoded");
  // A Context built directly, outside any router, has no path parameters, so only the body binds.
  auto got = ParseBody<nlohmann::json>(Context(req));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (nlohmann::json{{"user", "a@b.c"}, {"note", "x y"}}));
}

// Each case fails in a different step: malformed JSON, an array, a wrong field type at conversion,
// and unsupported or missing media types.
TEST(ParseBody, FailuresCarryAStackAndAreNotHttpErrors) {
  const Request cases[] = {
      MakeRequest(http::verb::post, "/info/a", "{not json", "application/json"),
      MakeRequest(http::verb::post, "/info/a", "[1, 2]", "application/json"),
      MakeRequest(http::verb::post, "/info/a", R"({"port": "seven"})", "application/json"),
      MakeRequest(http::verb::post, "/info/a", "<info/>", "application/xml"),
      MakeRequest(http::verb::post, "/info/a", "port=1", "text/plain"),
      MakeRequest(http::verb::post, "/info/a", "port=1", ""),
  };
  for (const auto& request : cases) {
    SCOPED_TRACE(request.body());
    auto got = Parse(request);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().HasStack());
  }
}

}  // namespace
}  // namespace api
