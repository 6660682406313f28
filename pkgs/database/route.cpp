// The registry constructors, the state routes and the crash-report user.
#include "pkgs/api/api.h"
#include "pkgs/database/database.h"
#include "pkgs/helper/helper.h"
#include "pkgs/safe/safe.h"

namespace database {
namespace {

namespace http = api::http;

// Body of PUT /api/state/:key. With the default macro, a missing "value" field leaves the string
// empty instead of failing.
struct ValueBody {
  std::string value;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ValueBody, value)

struct UserBody {
  // Body of POST /api/setUser; a missing "user" field likewise defaults to an empty string.
  std::string user;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(UserBody, user)

}  // namespace

// The registry argument is unused, and the path comes from the data directory. OpenStore falls
// back to memory, so this fails only when the data-path lookup fails or the in-memory store fails
// too.
errors::Result<std::shared_ptr<Database>> BuildSqliteDatabase(registry::Registry&) {
  auto dir = helper::GetDataPath();
  if (!dir.ok()) return errors::Trace(dir.error());
  return OpenStore(*dir + "/state.db");
}

errors::Result<std::shared_ptr<AppData>> BuildAppData(registry::Registry& registry) {
  auto db = registry.Invoke<Database>();
  // The registry's error is passed on as it is, without adding a trace.
  if (!db.ok()) return db.error();
  return std::make_shared<AppData>(*db);
}

errors::Error BuildDatabaseRoute(registry::Registry& registry) {
  auto data = registry.Invoke<AppData>();
  if (!data.ok()) return data.error();
  auto backend = registry.Invoke<api::Backend>();
  if (!backend.ok()) return backend.error();
  // The handlers capture this shared pointer, so the AppData lives as long as the router keeps
  // them.
  std::shared_ptr<AppData> store = *data;
  api::Router& router = (*backend)->router();

  auto state = router.MakeGroup("/api/state");
  state.GET("/:key", [store](api::Context& c) {
    // The stored bytes go out unchanged in "data"; a missing key gives an empty string with status
    // 200.
    return api::WithDataResponse(c, store->Read(c.Param("key")));
  });
  state.PUT("/:key", [store](api::Context& c) {
    auto body = api::ParseBody<ValueBody>(c);
    // Any parse failure becomes the fixed "bad request" error, and nothing is written.
    if (!body.ok()) return api::WithEmptyResponse(c, errors::Error("bad request"));
    return api::WithEmptyResponse(c, store->Write(c.Param("key"), body->value));
  });
  state.DELETE("/:key", [store](api::Context& c) {
    return api::WithEmptyResponse(c, store->DeleteKey(c.Param("key")));
  });

  // Unlike the state routes, a bad body is returned as the handler's own error. The e-mail is set
  // for reports before it is cached, and the result of the cache write is ignored.
  router.POST("/api/setUser", [store](api::Context& c) -> api::HandlerError {
    auto body = api::ParseBody<UserBody>(c);
    if (!body.ok()) return body.error();
    safe::SetUserEmail(body->user);
    store->Write(kUserCachedKey, body->user);  // reports name the user even if this fails
    return c.NoContent(http::status::no_content);
  });
  return {};
}

errors::Error LoadSentryFromCache(registry::Registry& registry) {
  auto db = registry.Invoke<Database>();
  if (!db.ok()) return db.error();
  // Read gives empty bytes both for a missing key and for a failed lookup, so either case leaves
  // the current report user unchanged.
  std::string email = (*db)->Read(kUserCachedKey);
  if (!email.empty()) safe::SetUserEmail(email);
  return {};
}

}  // namespace database
