/*
 * Tests the recovery, crash-report and request-log layers and RunHandlers through Router::Serve
 * and Backend::Serve on in-memory requests. Log output is captured into strings through
 * SetLogOutput or the logger's callback. RegisterHandler adds to a process-wide list, so builders
 * registered here stay registered for any later RunHandlers call in the same process.
 */
#include <gtest/gtest.h>

#include "pkgs/api/api.h"
#include "pkgs/api/test_util.h"

namespace api {
namespace {

using testing::BodyJson;
using testing::MakeRequest;

// With only Recover installed, a thrown exception becomes a plain error, which HandleError turns
// into the generic 500.
TEST(Recover, LogsTheFailureAndAnswers500) {
  Router router;
  std::string log;
  router.SetLogOutput([&log](std::string_view text) { log += text; });
  router.Use(Recover(router));
  router.GET("/boom",
             [](Context&) -> HandlerError { throw std::runtime_error("index out of range"); });

  Response res = router.Serve(MakeRequest(http::verb::get, "/boom"));
  EXPECT_EQ(res.result_int(), 500);
  EXPECT_EQ(BodyJson(res), (nlohmann::json{{"message", "Internal Server Error"}}));
  // The log line is the prefix, the message, a space, then the stack text.
  EXPECT_TRUE(log.starts_with("[PANIC RECOVER] index out of range ")) << log;
  EXPECT_TRUE(log.ends_with("\n"));
  // StackText caps the stack at 4096 bytes; the extra 200 leaves room for the prefix and the
  // message.
  EXPECT_LE(log.size(), 4096u + 200u);
}

// The default Backend has both layers, and the inner crash-report layer handles the exception.
TEST(CrashReport, SwallowsTheFailureAsAnEmpty200AndServesTheNext) {
  Backend backend;
  std::string log;
  backend.router().SetLogOutput([&log](std::string_view text) { log += text; });
  backend.router().GET("/api/boom", [](Context& c) -> HandlerError {
    // Setting a header does not commit the response, so Finish still turns the exception into an
    // empty 200.
    c.response().set("X-Partial", "1");
    throw std::logic_error("nil map");
  });

  Response res = backend.Serve(MakeRequest(http::verb::get, "/api/boom"));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "");
  EXPECT_EQ(log, "");  // the inner layer handled it; recovery saw nothing
  EXPECT_EQ(backend.Serve(MakeRequest(http::verb::get, "/api/version")).result_int(), 200);
}

// The logger runs HandleError itself so it sees the final status, then returns empty, which leaves
// nothing for Serve's own HandleError to do.
TEST(RequestLogger, WritesOnlyFailedRequests) {
  Router router;
  std::string out;
  router.Use(RequestLogger([&out](std::string_view text) { out += text; }));
  router.GET("/ok", [](Context& c) { return c.NoContent(http::status::no_content); });
  router.GET("/bad", [](Context& c) { return WithEmptyResponse(c, errors::Error("x")); });
  router.GET("/err", [](Context&) -> HandlerError { return errors::Error("x"); });

  router.Serve(MakeRequest(http::verb::get, "/ok"));
  // A 204 is below 400 and is not logged.
  EXPECT_EQ(out, "");
  router.Serve(MakeRequest(http::verb::get, "/bad?a=1"));
  // An unmatched path still runs through router middleware, so its 404 is logged.
  router.Serve(MakeRequest(http::verb::get, "/missing"));
  // A plain returned error becomes a 500 after the logger settles it.
  Response err = router.Serve(MakeRequest(http::verb::get, "/err"));
  EXPECT_EQ(err.result_int(), 500);
  EXPECT_EQ(BodyJson(err), (nlohmann::json{{"message", "Internal Server Error"}}));
  EXPECT_EQ(out,
            "REQUEST ERROR: uri: /bad?a=1, status: 400\n"
            "REQUEST ERROR: uri: /missing, status: 404\n"
            "REQUEST ERROR: uri: /err, status: 500\n");
}

// Every builder receives the same registry that RunHandlers was given.
TEST(RunHandlers, RunsBuildersInOrderAndStopsAtTheFirstError) {
  registry::Registry registry;
  // BuildBackend is the provider that Invoke calls to obtain the Backend.
  registry.Provide<Backend>(BuildBackend);
  std::vector<int> ran;
  RegisterHandler([&ran](registry::Registry& r) -> errors::Error {
    ran.push_back(1);
    auto backend = r.Invoke<Backend>();
    if (!backend.ok()) return backend.error();
    (*backend)->router().MakeGroup("/api/one").GET("/", [](Context& c) {
      return WithDataResponse(c, 1);
    });
    return {};
  });
  RegisterHandler([&ran](registry::Registry&) -> errors::Error {
    ran.push_back(2);
    return errors::Error("missing service");
  });
  // Never runs, because the second builder fails first.
  RegisterHandler([&ran](registry::Registry&) -> errors::Error {
    ran.push_back(3);
    return {};
  });
  errors::Error err = RunHandlers(registry);
  EXPECT_EQ(err.message(), "build routes: missing service");
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  auto backend = registry.Invoke<Backend>();
  ASSERT_TRUE(backend.ok());
  // The route added by the first builder is served through a later Invoke, so that builder's work
  // survives the failure.
  EXPECT_EQ(BodyJson((*backend)->Serve(MakeRequest(http::verb::get, "/api/one/"))),
            (nlohmann::json{{"data", 1}}));
}

}  // namespace
}  // namespace api
