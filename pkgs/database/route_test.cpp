/*
 * Drives the state routes and /api/setUser through a Backend built by the registry on a real store
 * file, serving requests in-process without a network. The fixture wires OpenStore, BuildAppData
 * and api::BuildBackend into the registry, then builds the routes. Tests compare status codes and
 * JSON bodies, and cross-check the rows through AppData or the Database directly. The report-user
 * tests set the reported e-mail to empty before they check it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "pkgs/api/api.h"
#include "pkgs/database/database.h"
#include "pkgs/database/test_dir.h"
#include "pkgs/safe/safe.h"

namespace database {
namespace {

namespace http = api::http;
using testing::TempDir;

// The client's registry with a real store file, the Backend and the state
// routes built on it.
class StateRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string file = dir_.File("state.db");
    // Each test gets its own store file in its own TempDir, so rows never carry over between
    // tests.
    registry_.Provide<Database>([file](registry::Registry&) { return OpenStore(file); });
    registry_.Provide<AppData>(BuildAppData);
    registry_.Provide<api::Backend>(api::BuildBackend);
    // BuildDatabaseRoute asks the registry for AppData and the Backend itself, so all three
    // providers must be registered before it runs.
    ASSERT_FALSE(BuildDatabaseRoute(registry_));
    backend_ = registry_.Invoke<api::Backend>().value();
  }

  api::Response Do(http::verb method, const std::string& target, const std::string& body = "",
                   const std::string& type = "application/json") {
    // Version 11 means HTTP/1.1. The content type is set only when there is a body, and
    // prepare_payload fills in Content-Length from that body.
    api::Request req{method, target, 11};
    if (!body.empty()) req.set(http::field::content_type, type);
    req.body() = body;
    req.prepare_payload();
    return backend_->Serve(req);
  }

  static nlohmann::json Json(const api::Response& res) {
    // The body is parsed without exceptions: a body that is not JSON gives a discarded value,
    // which makes the comparison fail instead of aborting the test.
    return nlohmann::json::parse(res.body(), nullptr, false);
  }

  TempDir dir_;
  registry::Registry registry_;
  std::shared_ptr<api::Backend> backend_;
};

TEST_F(StateRoutes, PutGetDeleteRoundTrip) {
  // A key that was never written answers 200 with an empty "data" string, not 404.
  auto missing = Do(http::verb::get, "/api/state/app.state.user");
  EXPECT_EQ(missing.result_int(), 200);
  EXPECT_EQ(Json(missing), (nlohmann::json{{"data", ""}}));

  // The value holds quotes and a non-ASCII character, so the round trip shows that the text comes
  // back byte for byte.
  const std::string text = R"({"email":"a@b.c","token":"é"})";
  auto put =
      Do(http::verb::put, "/api/state/app.state.user", nlohmann::json{{"value", text}}.dump());
  EXPECT_EQ(put.result_int(), 204);
  EXPECT_EQ(put.body(), "");
  EXPECT_EQ(Json(Do(http::verb::get, "/api/state/app.state.user")),
            (nlohmann::json{{"data", text}}));

  ASSERT_EQ(Do(http::verb::put, "/api/state/app.state.user", R"({"value": "second"})").result_int(),
            204);
  EXPECT_EQ(Json(Do(http::verb::get, "/api/state/app.state.user"))["data"], "second");
  auto data = registry_.Invoke<AppData>().value();
  // The route and AppData share one store, so the replaced value is also visible outside HTTP.
  EXPECT_EQ(data->Read("app.state.user"), "second");

  EXPECT_EQ(Do(http::verb::delete_, "/api/state/app.state.user").result_int(), 204);
  EXPECT_EQ(Json(Do(http::verb::get, "/api/state/app.state.user"))["data"], "");
  // Deleting a key that never existed still answers 204.
  EXPECT_EQ(Do(http::verb::delete_, "/api/state/never.written").result_int(), 204);
}

TEST_F(StateRoutes, BadBodiesAnswerBadRequest) {
  // Broken JSON, a non-string value, an array and a non-JSON content type all fail parsing. Each
  // must answer 400 with the same message and leave "k" unwritten.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "application/json"},
      {R"({"value": 5})", "application/json"},
      {"[\"value\"]", "application/json"},
      {"value=x", "text/plain"},
  };
  for (const auto& [body, type] : cases) {
    SCOPED_TRACE(body);
    auto res = Do(http::verb::put, "/api/state/k", body, type);
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_EQ(Json(res), (nlohmann::json{{"error", "bad request"}}));
  }
  EXPECT_FALSE(registry_.Invoke<AppData>().value()->HasKey("k"));
  // Only GET, PUT and DELETE are registered under /api/state, so POST answers 405.
  EXPECT_EQ(Do(http::verb::post, "/api/state/k", R"({"value": "x"})").result_int(), 405);
}

TEST_F(StateRoutes, BooleansWrittenByTheClientReadAsBytes) {
  auto data = registry_.Invoke<AppData>().value();
  ASSERT_FALSE(data->SetAutorun(true));
  auto res = Do(http::verb::get, "/api/state/app.autorun");
  EXPECT_EQ(res.result_int(), 200);
  // The route hands out stored bytes unchanged, so a boolean set by the client reads as the single
  // byte 0x01 inside the JSON string.
  EXPECT_EQ(Json(res)["data"], "\x01");
  // The text "1" stored by the page is not a true boolean.
  ASSERT_EQ(Do(http::verb::put, "/api/state/app.autorun", R"({"value": "1"})").result_int(), 204);
  // The page stores the text "1", whose byte is not 0x01, so the client's boolean reads false.
  EXPECT_FALSE(data->GetAutorun());
}

TEST_F(StateRoutes, SetUserNamesTheReportsAndCachesTheEmail) {
  safe::SetUserEmail("");
  auto res = Do(http::verb::post, "/api/setUser", R"({"user": "someone@example.com"})");
  EXPECT_EQ(res.result_int(), 204);
  EXPECT_EQ(safe::UserEmail(), "someone@example.com");
  EXPECT_EQ(Json(Do(http::verb::get, "/api/state/__user.cached"))["data"], "someone@example.com");

  auto bad = Do(http::verb::post, "/api/setUser", "{oops");
  // A bad body on this route is the handler's own error and answers 500 with a generic message,
  // unlike the 400 of the state PUT.
  EXPECT_EQ(bad.result_int(), 500);
  EXPECT_EQ(Json(bad), (nlohmann::json{{"message", "Internal Server Error"}}));
}

TEST_F(StateRoutes, LoadSentryFromCacheNamesTheCachedUser) {
  safe::SetUserEmail("");
  ASSERT_FALSE(LoadSentryFromCache(registry_));
  EXPECT_EQ(safe::UserEmail(), "") << "no cached user, no e-mail";

  // The value is written straight to the Database rather than through the route, so the test shows
  // the cache is read from the store itself.
  ASSERT_FALSE(registry_.Invoke<Database>().value()->Write(kUserCachedKey, "cached@example.com"));
  ASSERT_FALSE(LoadSentryFromCache(registry_));
  EXPECT_EQ(safe::UserEmail(), "cached@example.com");
  // Resets the reported e-mail so that later tests start without one.
  safe::SetUserEmail("");
}

// Many requests at once from several threads: every write lands, every
// answer is a proper reply.
TEST_F(StateRoutes, ConcurrentRequestsLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        // Keys are unique per thread and round: 8 threads × 40 rounds give 320 keys, and each is
        // read back right after its own write.
        std::string key = "profiles.data." + std::to_string(t) + "-" + std::to_string(i);
        std::string value = "v" + std::to_string(t * 1000 + i);
        if (Do(http::verb::put, "/api/state/" + key, nlohmann::json{{"value", value}}.dump())
                .result_int() != 204) {
          ++wrong;
        }
        if (Json(Do(http::verb::get, "/api/state/" + key))["data"] != value) ++wrong;
        // Everybody also replaces and reads one shared key.
        if (Do(http::verb::put, "/api/state/app.state.preference",
               nlohmann::json{{"value", value}}.dump())
                .result_int() != 204) {
          ++wrong;
        }
        // Other threads replace the shared key at any time, so only an empty answer counts as
        // wrong. An atomic replace never shows the key missing.
        if (Json(Do(http::verb::get, "/api/state/app.state.preference"))["data"] == "") ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  auto data = registry_.Invoke<AppData>().value();
  // After all threads have joined, every one of the 320 keys must hold its own value.
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kKeys; ++i) {
      std::string key = "profiles.data." + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(data->Read(key), "v" + std::to_string(t * 1000 + i));
    }
  }
}

}  // namespace
}  // namespace database
