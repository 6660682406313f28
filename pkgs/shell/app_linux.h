// The GTK 3 + WebKitGTK + Ayatana AppIndicator shell. Private to this module.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <map>
#include <memory>
#include <string>

#include "pkgs/api/api.h"
#include "pkgs/shell/shell.h"
#include "pkgs/shell/tray.h"

namespace shell {

struct TrayIcons {
  std::string start, on, off;  // file paths (the indicator takes files)
};

class GtkApp final : public AppService, public TrayView, public WindowControl {
 public:
  GtkApp(Options options, std::shared_ptr<api::Dispatcher> dispatch, TrayIcons icons);
  ~GtkApp() override;

  // Builds the window, menus and tray. Main thread.
  void Build();

  // AppService.
  errors::Error Start() override;
  void Shutdown() override;
  EventBus& Events() override { return bus_; }
  void ShowWindow() override { OnMainShow(); }
  void HideWindow() override;
  void CloseWindow() override;
  bool WindowVisible() override;
  void ExecJS(const std::string& code) override;
  std::optional<std::string> SaveFileDialog(const std::string& title,
                                            const std::string& suggested_name) override;

  // TrayView.
  void SetImage(TrayImage image) override;
  void SetWindowItemLabel(const std::string& text) override;
  void SetToggleLabel(const std::string& text) override;
  void SetControlsEnabled(bool enabled) override;
  void SetCheckedMode(int mode) override;

  // WindowControl (main thread).
  bool IsVisible() const override;
  bool IsMinimised() const override { return minimised_; }
  void Show() override { OnMainShow(); }
  void Hide() override { HideWindow(); }

  // Menu actions (menus_linux.cpp calls these).
  TrayController& tray() { return *tray_controller_; }
  void RunEditingCommand(const char* command);
  void ShowAbout();
  void Quit();

 private:
  void BuildWindow();
  void BuildTray();
  void OnMainShow();
  void ServeScheme(WebKitURISchemeRequest* request);
  static void OnScheme(WebKitURISchemeRequest* request, gpointer self);

  Options options_;
  EventBus bus_;
  std::shared_ptr<api::Dispatcher> dispatch_;
  TrayIcons icons_;
  boost::asio::thread_pool requests_{4};  // the scheme's request-handling threads
  std::atomic<bool> quitting_{false};

  // Widgets: created and used on the main thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* window_item_ = nullptr;
  GtkWidget* toggle_item_ = nullptr;
  GtkWidget* mode_items_[3] = {nullptr, nullptr, nullptr};
  bool minimised_ = false;
  bool setting_modes_ = false;  // set while the program (not the user) checks items
  std::shared_ptr<PageSink> page_;
  std::unique_ptr<TrayController> tray_controller_;
  guint label_poller_ = 0;
};

// Menus (menus_linux.cpp).
GtkWidget* BuildMenuBar(GtkApp& app, GtkAccelGroup* accelerators);
GtkWidget* BuildTrayMenu(GtkApp& app, GtkWidget** window_item, GtkWidget** toggle_item,
                         GtkWidget* mode_items[3], bool* setting_modes);

}  // namespace shell
