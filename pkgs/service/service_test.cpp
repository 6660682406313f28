/*
 * Checks SocketPath's fixed value and its test override, and that ClashData's JSON keeps its key
 * order, round-trips, and throws on wrong types or out-of-range ports.
 */
#include "pkgs/service/service.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace service {
namespace {

TEST(SocketPath, FixedWithABlankUnlessOverriddenForTests) {
  // The variable is unset on both sides so that other tests see the fixed path.
  unsetenv(kSocketPathEnv);
  EXPECT_EQ(SocketPath(), "/tmp/VUSK Service.sock");
  setenv(kSocketPathEnv, "/tmp/test.sock", 1);
  EXPECT_EQ(SocketPath(), "/tmp/test.sock");
  unsetenv(kSocketPathEnv);
}

TEST(ClashData, KeysInOrder) {
  ClashData d{"/b/clash", "/d", "/d/config.yaml", "/d/core.log", 42, "mode: Rule\n", 9090, "s"};
  EXPECT_EQ(nlohmann::ordered_json(d).dump(),
            R"({"bin_path":"/b/clash","config_dir":"/d","config_file":"/d/config.yaml",)"
            R"("log_file":"/d/core.log","pid":42,"profile":"mode: Rule\n",)"
            R"("management_port":9090,"management_password":"s"})");
  EXPECT_EQ(nlohmann::ordered_json(d).get<ClashData>(), d);
}

TEST(ClashData, MissingKeysKeepZeroValuesWrongTypesThrow) {
  EXPECT_EQ(nlohmann::ordered_json::parse(R"({"pid": 7})").get<ClashData>().Process, 7);
  // An empty object gives a value equal to a default ClashData.
  EXPECT_EQ(nlohmann::ordered_json::parse("{}").get<ClashData>(), ClashData{});
  // The list mixes wrong field types, ports on both sides of 0..65535 and values that are not
  // objects.
  for (const char* bad : {R"({"pid": "x"})", R"({"bin_path": 1})", R"({"management_port": 70000})",
                          R"({"management_port": -1})", "[]", "3"}) {
    EXPECT_ANY_THROW(nlohmann::ordered_json::parse(bad).get<ClashData>()) << bad;
  }
}

}  // namespace
}  // namespace service
