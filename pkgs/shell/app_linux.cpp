/*
 * Runs the desktop client as one non-resizable GTK window holding a WebKit view, plus an
 * AppIndicator tray icon with its menu. Pages load from the vusk scheme: WebKit hands each request
 * to ServeScheme, which converts it to an api::Request, runs the dispatcher on the four-thread
 * pool and finishes the reply through OnMain. Page-to-host messages arrive through the "vusk"
 * script handler into bus_; host-to-page messages leave through WindowSink. NewApp gathers the
 * dependencies, writes the tray images and calls Build, and Start then runs the GTK loop until
 * Quit.
 */
#include "pkgs/shell/app_linux.h"

#include <libsoup/soup.h>

#include <boost/asio/post.hpp>
#include <fstream>

#include "pkgs/helper/helper.h"
#include "pkgs/locale/locale.h"
#include "pkgs/logging/logging.h"
#include "pkgs/safe/safe.h"
#include "pkgs/shell/assetserver.h"
#include "pkgs/shell/gtk_util.h"
#include "ui/assets.h"
#include "ui/embed/embedfs.h"

namespace shell {

const embedfs::FS& TrayIconFiles();  // tray_*.png, compiled in

namespace {

// Must match both the scheme registered in BuildWindow and the prefix of kStartPage, or the first
// load has no handler.
constexpr const char* kScheme = "vusk";
constexpr const char* kStartPage = "vusk://app/";
// Size request of the web view; since the window cannot be resized, this fixes the page area.
constexpr int kWidth = 360;
constexpr int kHeight = 624;

// The window's page connection: messages go to the page's runtime receiver.
class WindowSink : public PageSink {
 public:
  // Holds the raw view pointer without a reference, so the sink must not outlive the view.
  explicit WindowSink(WebKitWebView* view) : view_(view) {}
  void Send(const std::string& message) override {
    // The message is pasted in as a JavaScript expression, so it must already be valid source such
    // as JSON. The && guard turns the call into a no-op while the page has not yet defined its
    // receiver.
    std::string script =
        "window.__vuskRuntimeReceive && window.__vuskRuntimeReceive(" + message + ");";
    // Send may be called from any thread; the script runs only from the OnMain callback, where the
    // view is used.
    OnMain([view = view_, script] {
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    });
  }

 private:
  WebKitWebView* view_;  // lives as long as the process
};

// Reads the whole request body in 16 KiB chunks; a null stream (a request without a body) gives
// "".
std::string ReadAll(GInputStream* stream) {
  std::string body;
  if (stream == nullptr) return body;
  char buffer[16384];
  for (;;) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    // Zero means end of stream and a negative value means an error; both stop the loop, so a
    // failed read yields whatever was read before it.
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  return body;
}

// Rebuilds the WebKit request as an HTTP/1.1 request for the dispatcher: method, origin-form
// target, headers and body.
api::Request ToRequest(WebKitURISchemeRequest* from) {
  api::Request request;
  const char* method = webkit_uri_scheme_request_get_http_method(from);
  // A missing method is treated as GET.
  request.method_string(method ? method : "GET");
  // Stays "/" when the URI cannot be parsed.
  std::string target = "/";
  if (GUri* uri =
          g_uri_parse(webkit_uri_scheme_request_get_uri(from), G_URI_FLAGS_ENCODED, nullptr)) {
    target = g_uri_get_path(uri);
    if (target.empty()) target = "/";
    if (const char* query = g_uri_get_query(uri)) target += std::string("?") + query;
    g_uri_unref(uri);
  }
  request.target(target);
  request.version(11);
  // soup_message_headers_foreach takes a plain function pointer, so the lambda has no captures and
  // receives the request through the user-data argument.
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(from)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          static_cast<api::Request*>(out)->insert(name, value);
        },
        &request);
  }
  // Set after copying the headers, so it replaces any Host the page sent.
  request.set(api::http::field::host, "app");
  request.body() = ReadAll(webkit_uri_scheme_request_get_http_body(from));
  // Sets Content-Length to match the body just read.
  request.prepare_payload();
  return request;
}

// Turns the dispatcher's response into a WebKit reply and completes the scheme request; must run
// where WebKit objects may be touched.
void Finish(WebKitURISchemeRequest* to, const api::Request& request, api::Response response) {
  // For HEAD the status and headers are kept but the body is dropped.
  bool head = request.method() == api::http::verb::head;
  std::string body = head ? std::string() : std::move(response.body());
  // The body is copied into GBytes, so the local string may go away once the stream is made.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, body.size());
  webkit_uri_scheme_response_set_status(reply, response.result_int(), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& field : response) {
    std::string name(field.name_string());
    // Both are carried separately: the length by the stream size given to the reply, the type by
    // set_content_type below.
    if (name == "Content-Length" || name == "Content-Type") continue;
    soup_message_headers_append(headers, name.c_str(), std::string(field.value()).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes ownership
  // A response without Content-Type leaves the reply's type unset.
  auto type = response[api::http::field::content_type];
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(reply, std::string(type).c_str());
  webkit_uri_scheme_request_finish_with_response(to, reply);
  // These unrefs drop only the references this function took.
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

GtkApp::GtkApp(Options options, std::shared_ptr<api::Dispatcher> dispatch, TrayIcons icons)
    : options_(options), dispatch_(std::move(dispatch)), icons_(std::move(icons)) {}

// The poller is removed first so PollWindowLabel cannot fire on a destroyed object; join then
// waits for scheme requests still running on the pool.
GtkApp::~GtkApp() {
  if (label_poller_ != 0) g_source_remove(label_poller_);
  requests_.join();
}

// The window comes first because BuildTray's controller and menu use window_ and view_ through
// this object.
void GtkApp::Build() {
  BuildWindow();
  BuildTray();
}

// Sets up the scheme, the page message channel, the view, the window and its signals, then loads
// the start page.
void GtkApp::BuildWindow() {
  WebKitWebContext* context = webkit_web_context_get_default();
  // Registered on the default context before the view exists, so the first load of kStartPage
  // already has a handler; this object is the callback's user data and must outlive the context.
  webkit_web_context_register_uri_scheme(context, kScheme, &GtkApp::OnScheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marks the scheme secure and CORS-enabled so the page counts as a secure origin and can fetch
  // from its own scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The detail "::vusk" limits the handler to messages posted to the handler named "vusk",
  // registered below.
  g_signal_connect(
      content, "script-message-received::vusk",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
        Guarded([&] {
          auto* app = static_cast<GtkApp*>(self);
          JSCValue* value = webkit_javascript_result_get_js_value(result);
          // Only string messages are passed on; anything else is ignored.
          if (!jsc_value_is_string(value)) return;
          gchar* text = jsc_value_to_string(value);
          std::string message(text);
          g_free(text);
          app->bus_.HandlePageMessage(message, *app->page_);
        });
      }),
      this);
  // Registration is what exposes the "vusk" handler to page scripts; the signal above only
  // receives what arrives through it.
  webkit_user_content_manager_register_script_message_handler(content, "vusk");

  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  // The sink needs the view, so it is made after view_; attaching it to the bus before the page
  // loads lets the bus reach the page from the start.
  page_ = std::make_shared<WindowSink>(view_);
  bus_.Attach(page_);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, options_.devtool);
  // No default context menu.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  // A size request, not a size: it is the smallest the view may become.
  gtk_widget_set_size_request(GTK_WIDGET(view_), kWidth, kHeight);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), std::string(helper::ProductName).c_str());
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(icons_.start.c_str(), nullptr)) {
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
  }
  // The accelerator group is handed to BuildMenuBar so menu shortcuts fire while this window has
  // focus.
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accelerators);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), BuildMenuBar(*this, accelerators), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  gtk_widget_show_all(box);

  // Closing hides the window; the client goes on in the tray.
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     // Returning TRUE stops the default handler, so the window is hidden rather
                     // than destroyed and can be shown again from the tray.
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   nullptr);
  // One handler serves both focus directions; event->in tells gained (non-zero) from lost, and
  // returning FALSE lets other handlers run.
  auto on_focus = +[](GtkWidget*, GdkEventFocus* event, gpointer self) -> gboolean {
    static_cast<GtkApp*>(self)->bus_.Emit("focus", event->in != 0);
    return FALSE;
  };
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer self) {
                     // Tracks only the iconified bit of the new state; IsMinimised reads it.
                     static_cast<GtkApp*>(self)->minimised_ =
                         (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     return FALSE;
                   }),
                   this);

  webkit_web_view_load_uri(view_, kStartPage);
  // In autorun mode the client starts with only the tray icon; the window appears when shown from
  // the tray.
  if (!options_.autorun) gtk_widget_show(window_);
  if (options_.devtool) webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
  // Sends the starting focus state, since a window that starts hidden gets no focus event.
  bus_.Emit("focus", gtk_window_is_active(GTK_WINDOW(window_)) != 0);
}

// Creates the indicator and its menu, then the controller that drives them, and starts the 100 ms
// label poll.
void GtkApp::BuildTray() {
  indicator_ =
      app_indicator_new("vusk", icons_.start.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator_, std::string(helper::ProductName).c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  // Fills window_item_, toggle_item_ and mode_items_ and passes setting_modes_ so the menu can
  // tell program changes from clicks; must run before the controller, whose calls set these items.
  GtkWidget* menu =
      BuildTrayMenu(*this, &window_item_, &toggle_item_, mode_items_, &setting_modes_);
  // This object is passed twice, once as TrayView and once as WindowControl; the quit callback
  // ends the GTK loop through Quit.
  tray_controller_ = std::make_unique<TrayController>(
      bus_, *this, *this, [](std::string_view key) { return locale::GetLocaleData(key); },
      options_.autorun, [this] { Quit(); });
  // Runs before the menu is attached, so the first labels and states are set before the menu can
  // be opened.
  tray_controller_->Initialise();
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  // Indicators have no plain click: the middle click runs the window item.
  app_indicator_set_secondary_activate_target(indicator_, window_item_);
  // Polls every 100 ms on the main loop; G_SOURCE_CONTINUE keeps it running until the destructor
  // removes it by label_poller_.
  label_poller_ = g_timeout_add(
      100,
      [](gpointer self) -> gboolean {
        Guarded([&] { static_cast<GtkApp*>(self)->tray_controller_->PollWindowLabel(); });
        return G_SOURCE_CONTINUE;
      },
      this);
}

// Static trampoline for WebKit's C callback; self is the this pointer given at registration.
void GtkApp::OnScheme(WebKitURISchemeRequest* request, gpointer self) {
  Guarded([&] { static_cast<GtkApp*>(self)->ServeScheme(request); });
}

// Runs in WebKit's callback; the request is read here, where its data are used.
void GtkApp::ServeScheme(WebKitURISchemeRequest* from) {
  api::Request request = ToRequest(from);
  // Keeps the WebKit request alive until the main-thread finish below drops this reference.
  g_object_ref(from);
  // Handling moves to the four-thread pool, so slow dispatcher work does not block the GTK loop;
  // several requests may run at once.
  boost::asio::post(requests_, [this, from, request = std::move(request)] {
    api::Response response;
    try {
      // Any exception from the dispatcher is captured and answered with a bare 500, so every
      // request still gets finished.
      response = (*dispatch_)(request);
    } catch (...) {
      safe::CaptureError(safe::CurrentExceptionError());
      response = api::Response(api::http::status::internal_server_error, 11);
    }
    // The request copy goes along because Finish needs its method to handle HEAD.
    OnMain([from, request, response = std::move(response)]() mutable {
      Finish(from, request, std::move(response));
      g_object_unref(from);
    });
  });
}

// When Quit ran before Start, the loop is never entered and Start returns at once; otherwise it
// blocks until gtk_main_quit.
errors::Error GtkApp::Start() {
  if (!quitting_) gtk_main();
  return {};
}

void GtkApp::Shutdown() { Quit(); }

void GtkApp::Quit() {
  // exchange makes Quit run once: a second call, or Shutdown after Quit, returns here.
  if (quitting_.exchange(true)) return;
  OnMain([] {
    // gtk_main_quit is only valid inside a running loop, hence the level check; a Quit before
    // Start is caught by quitting_ in Start instead.
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

// Shared by ShowWindow and Show.
void GtkApp::OnMainShow() {
  OnMain([this] {
    gtk_widget_show(window_);
    // Deiconify restores a minimised window and present raises it; show alone would leave a
    // minimised window minimised.
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
    bus_.Emit("focus", true);
  });
}

void GtkApp::HideWindow() {
  OnMain([this] { gtk_widget_hide(window_); });
}

void GtkApp::CloseWindow() {
  OnMain([this] { gtk_window_close(GTK_WINDOW(window_)); });
}

// Callable from any thread: the visibility check is run through OnMainWait, whereas IsVisible
// itself reads the widget directly.
bool GtkApp::WindowVisible() {
  return OnMainWait<bool>([this] { return IsVisible(); });
}

bool GtkApp::IsVisible() const { return gtk_widget_get_visible(window_) != 0; }

void GtkApp::ExecJS(const std::string& code) {
  OnMain([this, code] {
    webkit_web_view_evaluate_javascript(view_, code.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  });
}

std::optional<std::string> GtkApp::SaveFileDialog(const std::string& title,
                                                  const std::string& suggested_name) {
  // The lambda captures by reference, which relies on OnMainWait returning only after it has run.
  return OnMainWait<std::optional<std::string>>([&]() -> std::optional<std::string> {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // GTK asks before replacing an existing file and lets the user make folders.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
    std::optional<std::string> chosen;
    // gtk_dialog_run blocks in a nested loop until the user answers; cancel or closing gives
    // nullopt.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      gchar* path = gtk_file_chooser_get_filename(chooser);
      // A choice without a local path also gives nullopt.
      if (path) chosen = path;
      g_free(path);
    }
    gtk_widget_destroy(dialog);
    return chosen;
  });
}

// kOn maps to the on image, kOff to the off image and any other value to the start image.
void GtkApp::SetImage(TrayImage image) {
  const std::string& path = image == TrayImage::kOn    ? icons_.on
                            : image == TrayImage::kOff ? icons_.off
                                                       : icons_.start;
  // The path is copied into the lambda, so the OnMain call does not depend on the reference above.
  OnMain([this, path] {
    app_indicator_set_icon_full(indicator_, path.c_str(), helper::ProductName.data());
  });
}

void GtkApp::SetWindowItemLabel(const std::string& text) {
  OnMain([this, text] {
    // The label is replaced only when it differs, so the 100 ms poll does not rewrite an unchanged
    // menu item.
    if (text != gtk_menu_item_get_label(GTK_MENU_ITEM(window_item_))) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(window_item_), text.c_str());
    }
  });
}

void GtkApp::SetToggleLabel(const std::string& text) {
  OnMain([this, text] { gtk_menu_item_set_label(GTK_MENU_ITEM(toggle_item_), text.c_str()); });
}

void GtkApp::SetControlsEnabled(bool enabled) {
  OnMain([this, enabled] {
    gtk_widget_set_sensitive(toggle_item_, enabled);
    for (GtkWidget* item : mode_items_) gtk_widget_set_sensitive(item, enabled);
  });
}

// Mode is 1-based: mode 2 checks mode_items_[1] and clears the others; a mode outside 1 to 3
// clears all three.
void GtkApp::SetCheckedMode(int mode) {
  OnMain([this, mode] {
    // The toggled handlers see this flag set and know the check change came from here, not from
    // the user.
    setting_modes_ = true;
    for (int i = 0; i < 3; ++i) {
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(mode_items_[i]), i + 1 == mode);
    }
    setting_modes_ = false;
  });
}

// Calls the view directly, unlike the OnMain setters, so it must be called on the main thread, as
// menu actions are.
void GtkApp::RunEditingCommand(const char* command) {
  webkit_web_view_execute_editing_command(view_, command);
}

void GtkApp::ShowAbout() {
  std::string description = fmt::format("Version {}\n\n{}", helper::DisplayVersion,
                                        locale::GetLocaleData("about.copyright"));
  // The start icon scaled to 128 x 128 as the logo; when it cannot be loaded the dialog gets a
  // null logo.
  GdkPixbuf* logo = gdk_pixbuf_new_from_file_at_size(icons_.start.c_str(), 128, 128, nullptr);
  gtk_show_about_dialog(GTK_WINDOW(window_), "program-name", helper::ProductName.data(), "comments",
                        description.c_str(), "logo", logo, nullptr);
  if (logo) g_object_unref(logo);
}

// Writes the compiled-in tray images where the indicator can read them.
errors::Result<TrayIcons> WriteTrayIcons(const std::string& data_dir) {
  // The images go under the data directory in "icons"; g_mkdir_with_parents succeeds when the
  // folder already exists.
  std::string dir = data_dir + "/icons";
  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) {
    return errors::Errorf("create {}: {}", dir, g_strerror(errno));
  }
  TrayIcons icons;
  // Each pair names an image in the compiled-in set and the TrayIcons field that receives its
  // written path.
  for (auto [name, out] :
       {std::pair{"tray_start.png", &icons.start}, std::pair{"tray_on.png", &icons.on},
        std::pair{"tray_off.png", &icons.off}}) {
    auto data = TrayIconFiles().ReadFile(std::string("icons/") + name);
    // A missing image stops the loop; files written earlier in it stay on disk.
    if (!data) return errors::Errorf("tray image {} is missing", name);
    *out = dir + "/" + name;
    // Truncating rewrites each image at every start, so the files always hold the compiled-in
    // bytes.
    std::ofstream file(*out, std::ios::binary | std::ios::trunc);
    file.write(data->data(), static_cast<std::streamsize>(data->size()));
    // The stream state after the write covers both a failed open and a failed write.
    if (!file) return errors::Errorf("write {}", *out);
  }
  return icons;
}

// Gathers the assets, data path, backend and optional options from the registry, opens the
// display, writes the tray images, builds the dispatcher and the app, and returns it as an
// AppService.
errors::Result<std::shared_ptr<AppService>> NewApp(registry::Registry& registry) {
  auto named = registry.InvokeNamed(ui::kAssetsName);
  if (!named.ok()) return named.error();
  const auto* assets = std::any_cast<embedfs::FS>(&*named);
  if (assets == nullptr) return errors::Errorf("{} is not a file set", ui::kAssetsName);
  auto data_dir = helper::GetDataPath();
  if (!data_dir.ok()) return data_dir.error();
  auto backend = registry.Invoke<api::Backend>();
  if (!backend.ok()) return backend.error();
  Options options;
  // Options are optional: without a registered value the defaults are used.
  if (auto given = registry.Invoke<Options>(); given.ok()) options = **given;

  // Checked before any GTK or WebKit call; without a display the app is not built.
  if (!gtk_init_check(nullptr, nullptr)) return errors::Error("cannot open the display");
  auto icons = WriteTrayIcons(*data_dir);
  if (!icons.ok()) return icons.error();

  auto dispatch = std::make_shared<api::Dispatcher>(*backend);
  auto asset_server = newAssetFileServerFS(*assets);
  // The asset handler holds a shared pointer to the server, so the server lives as long as the
  // dispatcher.
  dispatch->SetAssetHandler(
      [asset_server](const api::Request& request) { return asset_server->ServeHTTP(request); });
  auto app = std::make_shared<GtkApp>(options, dispatch, *icons);
  app->Build();
  // Build runs here on the calling thread, before Start, so the caller must be the thread that
  // will run gtk_main.
  return std::shared_ptr<AppService>(app);
}

}  // namespace shell
