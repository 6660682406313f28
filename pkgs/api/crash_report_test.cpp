// The crash-report layer against a real crash-report receiver on loopback.
#include <gtest/gtest.h>

#include <cstdlib>

#include "pkgs/api/api.h"
#include "pkgs/api/test_util.h"
#include "pkgs/safe/safe.h"
#include "tools/dev/crash_receiver.h"

namespace api {
namespace {

using testing::MakeRequest;

// Runs a thrown handler exception through the default Backend's layers and checks what the
// crash-report receiver gets.
TEST(CrashReport, AFailingHandlerIsReportedAndTheNextRequestServed) {
  devtools::CrashReceiver receiver;
  // The reporter reads its destination from this variable, so it is set, overwriting any value,
  // before InitSentry.
  setenv("VUSK_SENTRY_DSN", receiver.Dsn().c_str(), 1);
  safe::InitSentry("main");

  Backend backend;
  backend.router().POST("/api/boom", [](Context&) -> HandlerError {
    throw std::out_of_range("index 3 out of range");
  });
  // The body and the credential headers carry recognisable values, so the report can be searched
  // for them.
  Request request = MakeRequest(http::verb::post, "/api/boom?x=1", R"({"password": "hunter2"})",
                                "application/json");
  request.set(http::field::authorization, "Bearer 0123456789abcdef");
  request.set(http::field::cookie, "session=0123456789abcdef");

  // CrashReport swallows the exception, so the client sees an empty 200 rather than a 500.
  Response failed = backend.Serve(request);
  EXPECT_EQ(failed.result_int(), 200);
  EXPECT_EQ(failed.body(), "");
  // The backend keeps serving after the failure.
  EXPECT_EQ(backend.Serve(MakeRequest(http::verb::get, "/api/version")).result_int(), 200);

  // Flushing first makes the report leave the process before the receiver is asked for it.
  safe::Flush(std::chrono::seconds(5));
  auto got = receiver.WaitFor(1, std::chrono::seconds(5));
  ASSERT_EQ(got.size(), 1u) << got.dump();
  // The event sits inside the receiver's envelope as the payload of the first item.
  const auto& event = got[0]["items"][0]["payload"];
  EXPECT_EQ(event["exception"]["values"][0]["value"], "index 3 out of range") << event.dump();
  const auto& reported = event["request"];
  EXPECT_EQ(reported["method"], "POST");
  // The reported url is the full target, query included, as DescribeRequest copies it.
  EXPECT_EQ(reported["url"], "/api/boom?x=1");
  // Headers other than the credential ones are passed through by name.
  EXPECT_EQ(reported["headers"]["Content-Type"], "application/json");
  // Credentials and bodies never leave the machine in a report.
  EXPECT_EQ(event.dump().find("0123456789abcdef"), std::string::npos) << event.dump();
  EXPECT_EQ(event.dump().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace api
