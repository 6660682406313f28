/*
 * Checks AnswerStartup against a bus with one attached recording page. Page messages go in through
 * HandlePageMessage, and each message the bus sends back is parsed into JSON for comparison.
 */
#include "pkgs/shell/startup_events.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace shell {
namespace {

struct RecordingSink : PageSink {
  void Send(const std::string& message) override { sent.push_back(Json::parse(message)); }
  std::vector<Json> sent;
};

// Builds the event message a page would send, with an empty object as data.
void FromPage(EventBus& bus, PageSink& page, const std::string& name) {
  bus.HandlePageMessage(Json{{"kind", "event"}, {"name", name}, {"data", Json::object()}}.dump(),
                        page);
}

TEST(AnswerStartupTest, EveryReadyPageGetsTheAutorunFlagUntilRemoved) {
  for (bool autorun : {false, true}) {
    EventBus bus(RuntimeCalls{});
    auto page = std::make_shared<RecordingSink>();
    bus.Attach(page);
    auto id = AnswerStartup(bus, autorun);

    FromPage(bus, *page, "app:frontend:shutdown");  // other events are not answered
    FromPage(bus, *page, "app:frontend:ready");
    FromPage(bus, *page, "app:frontend:ready");  // a reload
    bus.Off(id);
    FromPage(bus, *page, "app:frontend:ready");

    const Json startup = {
        {"kind", "event"}, {"name", "app:startup"}, {"data", {{"autorun", autorun}}}};
    // Two ready events before Off give exactly two answers, while the shutdown event and the ready
    // after Off give none; this is checked for both flag values.
    EXPECT_EQ(page->sent, (std::vector<Json>{startup, startup})) << "autorun " << autorun;
  }
}

}  // namespace
}  // namespace shell
