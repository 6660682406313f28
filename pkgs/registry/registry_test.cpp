/*
 * Tests the registry's contract: constructors run lazily and only once, and they may ask for other
 * services whatever the registration order. Missing keys and failed builds are errors, and
 * failures are cached. Named values are kept apart, and MustInvoke ends the process.
 */
#include "pkgs/registry/registry.h"

#include <gtest/gtest.h>

namespace registry {
namespace {

struct Store {
  int id;
};
struct Manager {
  std::shared_ptr<Store> store;
};
struct Broken {};

TEST(Registry, BuildsLazilyOnceAndCachesTheResult) {
  Registry r;
  int builds = 0;
  r.Provide<Store>([&](Registry&) -> errors::Result<std::shared_ptr<Store>> {
    ++builds;
    return std::make_shared<Store>(Store{7});
  });
  EXPECT_EQ(builds, 0) << "nothing is built at registration";
  auto a = r.Invoke<Store>();
  auto b = r.Invoke<Store>();
  ASSERT_TRUE(a.ok());
  // Comparing the raw pointers shows that both calls return the one cached instance, not two equal
  // ones.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(builds, 1);
}

TEST(Registry, ConstructorsAskForCollaborators) {
  Registry r;
  r.Provide<Manager>([](Registry& reg) -> errors::Result<std::shared_ptr<Manager>> {
    auto store = reg.Invoke<Store>();
    if (!store.ok()) return store.error();
    return std::make_shared<Manager>(Manager{*store});
  });
  // Store is registered after Manager; this works because nothing is built until Invoke is called.
  r.ProvideValue(std::make_shared<Store>(Store{3}));
  auto m = r.Invoke<Manager>();
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ((*m)->store->id, 3);
}

TEST(Registry, MissingAndFailedServicesAreErrorsAndFailuresAreCached) {
  Registry r;
  EXPECT_FALSE(r.Invoke<Store>().ok());
  int builds = 0;
  r.Provide<Broken>([&](Registry&) -> errors::Result<std::shared_ptr<Broken>> {
    ++builds;
    return errors::Error("disk full");
  });
  auto first = r.Invoke<Broken>();
  auto second = r.Invoke<Broken>();
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().message().find("disk full"), std::string::npos);
  EXPECT_FALSE(second.ok());
  // One build across two calls shows that the failure itself is cached rather than retried.
  EXPECT_EQ(builds, 1);
}

TEST(Registry, NamedValueAndDoubleRegistration) {
  Registry r;
  r.ProvideNamed("orvik.app.assets", std::string("files"));
  auto v = r.InvokeNamed("orvik.app.assets");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(std::any_cast<std::string>(*v), "files");
  EXPECT_FALSE(r.InvokeNamed("other").ok());
  EXPECT_THROW(r.ProvideNamed("orvik.app.assets", 1), std::logic_error);
  r.ProvideValue(std::make_shared<Store>());
  // The second ProvideValue of the same type throws even though the first value was never asked
  // for.
  EXPECT_THROW(r.ProvideValue(std::make_shared<Store>()), std::logic_error);
}

TEST(MustInvoke, EndsTheProcessForAMissingService) {
  Registry r;
  // A type that was never registered makes Invoke fail, so MustInvoke reports the error and exits
  // with status 1.
  EXPECT_EXIT(MustInvoke<Store>(r), testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace registry
