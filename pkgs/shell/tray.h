// What the tray menu and the window do in answer to the named events, apart
// from the toolkit: the toolkit side implements TrayView and WindowControl
// and calls the Choose*/Poll functions from its menu callbacks and timer.
#pragma once

#include <functional>
#include <string>

#include "pkgs/shell/events.h"

namespace shell {

enum class TrayImage { kStart, kOn, kOff };

// The tray item and its menu as the toolkit shows them. Called on any thread;
// implementations move the change to the toolkit's thread.
class TrayView {
 public:
  virtual ~TrayView() = default;
  virtual void SetImage(TrayImage image) = 0;
  virtual void SetWindowItemLabel(const std::string& text) = 0;
  virtual void SetToggleLabel(const std::string& text) = 0;
  // The toggle item and the three mode items.
  virtual void SetControlsEnabled(bool enabled) = 0;
  // Checks mode item 1, 2 or 3 alone; 0 unchecks all three.
  virtual void SetCheckedMode(int mode) = 0;
};

class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual bool IsVisible() const = 0;
  virtual bool IsMinimised() const = 0;
  // The show action: show, restore, give keyboard focus, then "focus" true.
  virtual void Show() = 0;
  virtual void Hide() = 0;
};

using TextLookup = std::function<std::string(std::string_view key)>;

class TrayController {
 public:
  // `quit_loop` ends the shell's loop. Registers the listeners of the
  // state-change and start-up events on `bus`.
  TrayController(EventBus& bus, TrayView& view, WindowControl& window, TextLookup texts,
                 bool autorun, std::function<void()> quit_loop);
  ~TrayController();
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  // The state of a freshly built menu: "off" image, controls disabled, no mode.
  void Initialise();

  // Menu actions.
  void ChooseWindowItem();  // show when hidden or minimised, else hide
  void ChooseToggle();      // "app:tray:toggle"
  void ChooseMode(int mode);
  // The tray quit sequence: "app:shutdown" 1, then end the loop when the page
  // answers "app:frontend:shutdown".
  void ChooseQuit();

  // The label poller's step (every 100 ms).
  void PollWindowLabel();

 private:
  void OnRunning(const Json& data);
  void OnMode(const Json& data);

  EventBus& bus_;
  TrayView& view_;
  WindowControl& window_;
  TextLookup texts_;
  bool autorun_;
  std::function<void()> quit_loop_;
  std::vector<EventBus::ListenerId> listeners_;
};

// The tray's mode item texts, in mode order 1, 2, 3.
inline constexpr const char* kModeKeys[] = {"proxymode.global", "proxymode.smart_routing",
                                            "proxymode.system_proxy"};

}  // namespace shell
