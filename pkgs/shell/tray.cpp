/*
 * Turns bus events into tray view changes, and menu choices into bus events or window actions. The
 * constructor registers four listeners that capture this; their ids are kept and removed in the
 * destructor. Initialise sets the starting menu. After that, overview events enable the controls,
 * and mode and running events set the checked mode, the image and the toggle label.
 */
#include "pkgs/shell/tray.h"

#include <utility>

namespace shell {

TrayController::TrayController(EventBus& bus, TrayView& view, WindowControl& window,
                               TextLookup texts, bool autorun, std::function<void()> quit_loop)
    : bus_(bus),
      view_(view),
      window_(window),
      texts_(std::move(texts)),
      autorun_(autorun),
      quit_loop_(std::move(quit_loop)) {
  // A page load (or reload) reports ready; each time it gets the start-up facts.
  listeners_.push_back(bus_.On("app:frontend:ready", [this](const Json&) {
    bus_.Emit("app:startup", Json{{"autorun", autorun_}});
  }));
  listeners_.push_back(
      bus_.On("state:change:overview", [this](const Json&) { view_.SetControlsEnabled(true); }));
  listeners_.push_back(bus_.On("state:change:mode", [this](const Json& d) { OnMode(d); }));
  listeners_.push_back(bus_.On("state:change:running", [this](const Json& d) { OnRunning(d); }));
}

TrayController::~TrayController() {
  for (auto id : listeners_) bus_.Off(id);
}

void TrayController::Initialise() {
  view_.SetImage(TrayImage::kOff);
  view_.SetToggleLabel(texts_("systray.action.toggle.turn_on"));
  view_.SetControlsEnabled(false);
  view_.SetCheckedMode(0);
  PollWindowLabel();
}

void TrayController::OnMode(const Json& data) {
  int mode = 0;
  if (data.is_number_integer()) {
    auto n = data.get<long long>();
    // Non-integers and integers outside 1 to 3 uncheck every mode: 4 or "2" gives 0.
    if (n >= 1 && n <= 3) mode = static_cast<int>(n);
  }
  view_.SetCheckedMode(mode);
}

void TrayController::OnRunning(const Json& data) {
  // A non-string leaves the view unchanged; any string other than "on" counts as off.
  if (!data.is_string()) return;
  bool on = data.get<std::string>() == "on";
  view_.SetImage(on ? TrayImage::kOn : TrayImage::kOff);
  view_.SetToggleLabel(
      texts_(on ? "systray.action.toggle.turn_off" : "systray.action.toggle.turn_on"));
}

void TrayController::ChooseWindowItem() {
  // A minimised window counts as hidden here, so choosing the item restores it.
  if (!window_.IsVisible() || window_.IsMinimised()) {
    window_.Show();
  } else {
    window_.Hide();
  }
}

void TrayController::ChooseToggle() { bus_.Emit("app:tray:toggle", Json()); }

void TrayController::ChooseMode(int mode) { bus_.Emit("app:tray:mode", mode); }

void TrayController::ChooseQuit() {
  // The Once listener is registered before the emit, so the page's answer cannot arrive before it.
  bus_.Once("app:frontend:shutdown", [this](const Json&) { quit_loop_(); });
  bus_.Emit("app:shutdown", 1);
}

void TrayController::PollWindowLabel() {
  // Minimised counts as not shown, matching ChooseWindowItem's choice.
  bool shown = window_.IsVisible() && !window_.IsMinimised();
  view_.SetWindowItemLabel(
      texts_(shown ? "systray.action.display.hidden" : "systray.action.display.display"));
}

}  // namespace shell
