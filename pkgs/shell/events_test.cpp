/*
 * Tests the event bus against recording sinks and fixed runtime calls. It covers fan-out to pages
 * and listeners, On, Once and Off, listeners that use the bus, replies to calls, and dropping
 * malformed input, plus one check of the machine's own runtime calls.
 */
#include "pkgs/shell/events.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace shell {
namespace {

struct RecordingSink : PageSink {
  // Each message is parsed back so expectations compare JSON values rather than text.
  void Send(const std::string& message) override { sent.push_back(Json::parse(message)); }
  std::vector<Json> sent;
};

RuntimeCalls FixedCalls(std::vector<std::string>* opened) {
  return RuntimeCalls{
      .environment =
          [] {
            return Json{{"platform", "linux"}, {"arch", "amd64"}};
          },
      .open_url =
          [opened](const std::string& url) {
            // The url "bad" makes open_url fail with "no browser"; tests that never send openURL
            // pass a null `opened`.
            if (url == "bad") return errors::Error("no browser");
            opened->push_back(url);
            return errors::Error();
          },
  };
}

TEST(EventBusTest, EmitReachesPagesAndNativeListeners) {
  EventBus bus(FixedCalls(nullptr));
  auto a = std::make_shared<RecordingSink>();
  auto b = std::make_shared<RecordingSink>();
  bus.Attach(a);
  bus.Attach(b);
  std::vector<Json> heard;
  bus.On("app:startup", [&](const Json& d) { heard.push_back(d); });
  bus.Emit("app:startup", Json{{"autorun", true}});
  // b is detached here, so it receives only the startup event while a receives both.
  bus.Detach(b);
  bus.Emit("focus", false);
  const Json startup = {{"kind", "event"}, {"name", "app:startup"}, {"data", {{"autorun", true}}}};
  EXPECT_EQ(a->sent,
            (std::vector<Json>{startup, {{"kind", "event"}, {"name", "focus"}, {"data", false}}}));
  EXPECT_EQ(b->sent, std::vector<Json>{startup});
  // The listener is only on "app:startup", so "focus" reaches the pages alone.
  EXPECT_EQ(heard, (std::vector<Json>{Json{{"autorun", true}}}));
}

TEST(EventBusTest, PageEventsReachNativeListenersOnlyAndOnceFiresOnce) {
  EventBus bus(FixedCalls(nullptr));
  auto page = std::make_shared<RecordingSink>();
  bus.Attach(page);
  std::vector<Json> every, once;
  auto id = bus.On("state:change:mode", [&](const Json& d) { every.push_back(d); });
  bus.Once("state:change:mode", [&](const Json& d) { once.push_back(d); });
  bus.HandlePageMessage(R"({"kind":"event","name":"state:change:mode","data":2})", *page);
  // The Once listener was removed after data 2, so data 3 reaches only the On listener.
  bus.HandlePageMessage(R"({"kind":"event","name":"state:change:mode","data":3})", *page);
  bus.Off(id);
  // After Off(id) no listener matches, so data 1 is heard by nobody.
  bus.HandlePageMessage(R"({"kind":"event","name":"state:change:mode","data":1})", *page);
  EXPECT_EQ(every, (std::vector<Json>{2, 3}));
  EXPECT_EQ(once, std::vector<Json>{2});
  // Page events are never echoed back to pages.
  EXPECT_TRUE(page->sent.empty());
}

TEST(EventBusTest, ListenersMayUseTheBus) {
  EventBus bus(FixedCalls(nullptr));
  auto page = std::make_shared<RecordingSink>();
  bus.Attach(page);
  // The listener emits while the bus is delivering; this works only because Notify releases the
  // lock before running listeners.
  bus.On("ping", [&](const Json&) { bus.Emit("pong", 1); });
  bus.HandlePageMessage(R"({"kind":"event","name":"ping"})", *page);
  ASSERT_EQ(page->sent.size(), 1u);
  EXPECT_EQ(page->sent[0]["name"], "pong");
}

TEST(EventBusTest, AnswersRuntimeCallsToTheCallingPage) {
  std::vector<std::string> opened;
  EventBus bus(FixedCalls(&opened));
  RecordingSink caller;
  bus.HandlePageMessage(R"({"kind":"call","id":1,"method":"environment","args":{}})", caller);
  bus.HandlePageMessage(
      R"({"kind":"call","id":2,"method":"openURL","args":{"url":"https://x.test/"}})", caller);
  bus.HandlePageMessage(R"({"kind":"call","id":3,"method":"openURL","args":{"url":"bad"}})",
                        caller);
  bus.HandlePageMessage(R"({"kind":"call","id":4,"method":"format","args":{}})", caller);
  // Each call, the unknown method included, gets exactly one reply to the caller, in order.
  ASSERT_EQ(caller.sent.size(), 4u);
  EXPECT_EQ(
      caller.sent[0],
      (Json{{"kind", "reply"}, {"id", 1}, {"result", {{"platform", "linux"}, {"arch", "amd64"}}}}));
  EXPECT_EQ(caller.sent[1], (Json{{"kind", "reply"}, {"id", 2}, {"result", nullptr}}));
  EXPECT_EQ(caller.sent[2], (Json{{"kind", "reply"}, {"id", 3}, {"error", "no browser"}}));
  EXPECT_EQ(caller.sent[3]["error"], "unknown runtime call");
  // The refused "bad" address is not recorded, only the successful one.
  EXPECT_EQ(opened, std::vector<std::string>{"https://x.test/"});
}

TEST(EventBusTest, DropsMalformedMessages) {
  EventBus bus(FixedCalls(nullptr));
  RecordingSink page;
  int heard = 0;
  bus.On("x", [&](const Json&) { ++heard; });
  // In order: two texts that are not JSON, a non-object, an event without a name, a non-string
  // name, a call without an id, and a message without a kind.
  for (const char* m : {"", "nope", "[]", R"({"kind":"event"})", R"({"kind":"event","name":3})",
                        R"({"kind":"call","method":"environment"})", R"({"name":"x"})"}) {
    bus.HandlePageMessage(m, page);
  }
  EXPECT_EQ(heard, 0);
  EXPECT_TRUE(page.sent.empty());
}

TEST(SystemRuntimeCallsTest, RefusesAddressesThatAreNotWebPages) {
  auto calls = SystemRuntimeCalls();
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "-x"}) {
    // An Error that converts to true means the address was refused.
    EXPECT_TRUE(calls.open_url(url)) << url;
  }
  EXPECT_TRUE(calls.environment()["platform"].is_string());
}

}  // namespace
}  // namespace shell
