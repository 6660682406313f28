/*
 * Checks the line layout and its escaping, level parsing in any case including the warn alias, and
 * that a subscriber stops getting messages once unsubscribed. The subscriber test does not depend
 * on the printing level, because Write hands every call to the callbacks.
 */
#include "core/log/log.h"

#include <gtest/gtest.h>

#include <vector>

namespace core::log {
namespace {

TEST(LogTest, LineIsKeyValueWithQuotedMessage) {
  std::string line = FormatLine(Level::kWarning, "dial \"a\" failed");
  EXPECT_EQ(line.rfind("time=\"", 0), 0u) << line;
  EXPECT_NE(line.find("level=warning msg=\"dial \\\"a\\\" failed\""), std::string::npos) << line;
}

TEST(LogTest, ParsesLevelsInAnyCase) {
  EXPECT_EQ(ParseLevel("INFO"), Level::kInfo);
  EXPECT_EQ(ParseLevel("warn"), Level::kWarning);
  EXPECT_EQ(ParseLevel("Silent"), Level::kSilent);
  EXPECT_FALSE(ParseLevel("loud"));
}

TEST(LogTest, SubscribersGetLinesUntilUnsubscribed) {
  std::vector<std::string> got;
  int id = Subscribe([&](Level, std::string_view msg) { got.emplace_back(msg); });
  Infof("hello {}", 1);
  Unsubscribe(id);
  Infof("hello {}", 2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "hello 1");
}

}  // namespace
}  // namespace core::log
