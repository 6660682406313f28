/*
 * Tests TrayController against fakes that record what it does. FakeTray keeps the last image,
 * labels, enabled flag and checked items. FakeWindow stands in for the main window, and
 * RecordingSink keeps every message the bus sends to the page. Build constructs the controller
 * with a translator that wraps each key in angle brackets, calls Initialise, and only then
 * attaches the page sink. FromPage feeds one event through the bus as if the page had sent it, and
 * the tests then read the fakes' fields.
 */
#include "pkgs/shell/tray.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace shell {
namespace {

// The toolkit's side, as state the test can read.
struct FakeTray : TrayView {
  void SetImage(TrayImage i) override { image = i; }
  void SetWindowItemLabel(const std::string& t) override { window_label = t; }
  void SetToggleLabel(const std::string& t) override { toggle_label = t; }
  void SetControlsEnabled(bool e) override { enabled = e; }
  // Item i is checked only when i + 1 equals m, so modes 1 to 3 map to items 0 to 2, and any other
  // m, such as 0 or 4, clears all three.
  void SetCheckedMode(int m) override {
    for (int i = 0; i < 3; ++i) checked[i] = (i + 1 == m);
  }
  // Starts at kStart, which is neither kOff nor kOn, so the fresh-menu test proves the controller
  // set the image itself.
  TrayImage image = TrayImage::kStart;
  std::string window_label, toggle_label;
  bool enabled = true;
  // All three start checked, so a test that expects all of them false shows the controller cleared
  // them.
  bool checked[3] = {true, true, true};
};

struct FakeWindow : WindowControl {
  bool IsVisible() const override { return visible; }
  bool IsMinimised() const override { return minimised; }
  // Show both reveals and restores a window, and counts each call, so the window test can tell how
  // many shows happened.
  void Show() override {
    visible = true;
    minimised = false;
    ++shows;
  }
  void Hide() override { visible = false; }
  bool visible = true, minimised = false;
  int shows = 0;
};

struct RecordingSink : PageSink {
  // Each message is parsed, so tests compare structured JSON rather than exact text formatting.
  void Send(const std::string& message) override { sent.push_back(Json::parse(message)); }
  std::vector<Json> sent;
};

class TrayControllerTest : public ::testing::Test {
 protected:
  // The translator turns "systray.x" into "<systray.x>", which is why the expected labels are keys
  // in brackets. The last callback counts each request to end the main loop.
  void Build(bool autorun) {
    controller_ = std::make_unique<TrayController>(
        bus_, tray_, window_, [](std::string_view key) { return "<" + std::string(key) + ">"; },
        autorun, [this] { ++loop_ends_; });
    controller_->Initialise();
    bus_.Attach(page_);
  }
  void FromPage(const std::string& name, const Json& data) {
    // Wraps the name and data in the {"kind":"event"} envelope, dumps it to text and hands it to
    // the bus as coming from page_.
    bus_.HandlePageMessage(Json{{"kind", "event"}, {"name", name}, {"data", data}}.dump(), *page_);
  }

  EventBus bus_{RuntimeCalls{}};
  FakeTray tray_;
  FakeWindow window_;
  std::shared_ptr<RecordingSink> page_ = std::make_shared<RecordingSink>();
  std::unique_ptr<TrayController> controller_;
  int loop_ends_ = 0;
};

TEST_F(TrayControllerTest, FreshMenuIsOffDisabledAndUnchecked) {
  Build(false);
  EXPECT_EQ(tray_.image, TrayImage::kOff);
  EXPECT_FALSE(tray_.enabled);
  EXPECT_EQ(tray_.toggle_label, "<systray.action.toggle.turn_on>");
  EXPECT_FALSE(tray_.checked[0] || tray_.checked[1] || tray_.checked[2]);
  // The overview state arrives as the text "true", and it is enough to enable the controls.
  FromPage("state:change:overview", "true");
  EXPECT_TRUE(tray_.enabled);
}

TEST_F(TrayControllerTest, EveryReadyIsAnsweredWithStartupFacts) {
  Build(true);
  FromPage("app:frontend:ready", Json::object());
  // Each ready is answered with its own app:startup, which carries the autorun flag given to
  // Build.
  FromPage("app:frontend:ready", Json::object());  // a reload
  const Json startup = {{"kind", "event"}, {"name", "app:startup"}, {"data", {{"autorun", true}}}};
  EXPECT_EQ(page_->sent, (std::vector<Json>{startup, startup}));
}

TEST_F(TrayControllerTest, ModeEventChecksExactlyThatItem) {
  Build(false);
  struct Case {
    Json payload;
    std::vector<bool> want;
  };
  // Only the integers 1 to 3 check an item. The values 4, the text "2", 2.5 and null leave none
  // checked. The cases run in sequence, so an all-false case also proves the earlier check was
  // cleared.
  const std::vector<Case> cases = {
      {2, {false, true, false}},        {1, {true, false, false}},    {3, {false, false, true}},
      {4, {false, false, false}},       {"2", {false, false, false}}, {2.5, {false, false, false}},
      {nullptr, {false, false, false}},
  };
  for (const auto& c : cases) {
    FromPage("state:change:mode", c.payload);
    EXPECT_EQ((std::vector<bool>{tray_.checked[0], tray_.checked[1], tray_.checked[2]}), c.want)
        << c.payload;
  }
}

TEST_F(TrayControllerTest, RunningEventSwitchesImageAndToggleLabel) {
  Build(false);
  // Only the text "on" means running. Any other text counts as off, and a value that is not text
  // leaves the state as it was.
  FromPage("state:change:running", "on");
  EXPECT_EQ(tray_.image, TrayImage::kOn);
  EXPECT_EQ(tray_.toggle_label, "<systray.action.toggle.turn_off>");
  FromPage("state:change:running", true);  // not a text: ignored
  EXPECT_EQ(tray_.image, TrayImage::kOn);
  FromPage("state:change:running", "anything");
  EXPECT_EQ(tray_.image, TrayImage::kOff);
  EXPECT_EQ(tray_.toggle_label, "<systray.action.toggle.turn_on>");
}

TEST_F(TrayControllerTest, MenuActionsEmitTrayEvents) {
  Build(false);
  // Menu choices reach the page as app:tray events, and the chosen mode travels as the data.
  controller_->ChooseToggle();
  controller_->ChooseMode(2);
  ASSERT_EQ(page_->sent.size(), 2u);
  EXPECT_EQ(page_->sent[0]["name"], "app:tray:toggle");
  EXPECT_EQ(page_->sent[1], (Json{{"kind", "event"}, {"name", "app:tray:mode"}, {"data", 2}}));
}

TEST_F(TrayControllerTest, QuitWaitsForThePageToShutDown) {
  Build(false);
  // Quitting only asks the page to shut down. Neither the request nor a running change to "off"
  // ends the loop; only app:frontend:shutdown does, exactly once.
  controller_->ChooseQuit();
  ASSERT_EQ(page_->sent.size(), 1u);
  EXPECT_EQ(page_->sent[0], (Json{{"kind", "event"}, {"name", "app:shutdown"}, {"data", 1}}));
  EXPECT_EQ(loop_ends_, 0);
  FromPage("state:change:running", "off");
  EXPECT_EQ(loop_ends_, 0);
  FromPage("app:frontend:shutdown", Json::object());
  EXPECT_EQ(loop_ends_, 1);
}

TEST_F(TrayControllerTest, WindowItemShowsOrHidesAndTheLabelFollows) {
  Build(false);
  // Labels change only when PollWindowLabel runs. A visible window that is not minimised gets the
  // display.hidden key, while a hidden or minimised window gets display.display.
  controller_->PollWindowLabel();
  EXPECT_EQ(tray_.window_label, "<systray.action.display.hidden>");
  controller_->ChooseWindowItem();  // shown -> hide
  EXPECT_FALSE(window_.visible);
  controller_->PollWindowLabel();
  EXPECT_EQ(tray_.window_label, "<systray.action.display.display>");
  controller_->ChooseWindowItem();  // hidden -> show
  EXPECT_TRUE(window_.visible);
  // A minimised window is treated like a hidden one, so choosing the item calls Show, which
  // restores it. That brings shows to 2.
  window_.minimised = true;
  controller_->PollWindowLabel();
  EXPECT_EQ(tray_.window_label, "<systray.action.display.display>");
  controller_->ChooseWindowItem();  // minimised -> show (restore)
  EXPECT_EQ(window_.shows, 2);
  EXPECT_FALSE(window_.minimised);
}

}  // namespace
}  // namespace shell
