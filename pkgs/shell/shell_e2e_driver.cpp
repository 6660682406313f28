// Runs the desktop shell the way the client does, for the window test: the
// real page, the real control API and the real window on the display in
// $DISPLAY. It drives the page through the event bus and prints one line per
// step on standard output:
//   READY n           the page reported "app:frontend:ready" (n-th time)
//   STARTUP <json>    the answer "app:startup" sent to the page
//   VERSION <json>    the page's GET /api/version answer
// Commands on standard input: "reload" reloads the page, "visible" answers
// VISIBLE <0|1>. On "close" the page posts /api/window/close:
//   CLOSED <status> visible=<0|1>
// then it sends "app:shutdown" and ends when the page answers:
//   ENDED
#include <glib.h>

#include <cstdio>
#include <memory>
#include <string>

#include "pkgs/api/api.h"
#include "pkgs/registry/registry.h"
#include "pkgs/shell/shell.h"
#include "ui/assets.h"

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

constexpr const char* kPost =
    "(name, data) => window.webkit.messageHandlers.vusk.postMessage("
    "JSON.stringify({kind: 'event', name, data}))";

}  // namespace

int main(int argc, char** argv) {
  const bool autorun = argc > 1 && std::string(argv[1]) == "autorun";
  registry::Registry registry;
  registry.ProvideNamed(ui::kAssetsName, ui::AppAssets());
  registry.Provide<api::Backend>(api::BuildBackend);
  registry.ProvideValue(std::make_shared<shell::Options>(shell::Options{.autorun = autorun}));
  shell::RegisterApp(registry);
  api::RegisterHandler(shell::BuildWindowRoute);
  if (auto err = api::RunHandlers(registry)) {
    Say("ERROR " + err.message());
    return 1;
  }
  auto app = registry.Invoke<shell::AppService>();
  if (!app.ok()) {
    Say("ERROR " + app.error().message());
    return 1;
  }
  std::shared_ptr<shell::AppService> shell = *app;
  shell::EventBus& bus = shell->Events();

  auto readies = std::make_shared<int>(0);
  bus.On("app:frontend:ready", [shell, readies](const shell::Json&) {
    Say("READY " + std::to_string(++*readies));
    if (*readies != 1) return;
    shell->ExecJS(std::string("const post = ") + kPost +
                  "; fetch('/api/version').then(r => r.json())"
                  ".then(j => post('test:version', j), e => post('test:version', String(e)))");
  });
  bus.On("app:startup", [](const shell::Json& facts) { Say("STARTUP " + facts.dump()); });
  bus.On("test:version", [](const shell::Json& answer) { Say("VERSION " + answer.dump()); });
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(
      input, GIOCondition(G_IO_IN | G_IO_HUP),
      [](GIOChannel* channel, GIOCondition, gpointer data) -> gboolean {
        gchar* line = nullptr;
        if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) !=
            G_IO_STATUS_NORMAL) {
          return G_SOURCE_REMOVE;
        }
        std::string command = line;
        g_free(line);
        auto* app = static_cast<shell::AppService*>(data);
        if (command.starts_with("reload")) app->ExecJS("location.reload()");
        if (command.starts_with("visible")) Say(app->WindowVisible() ? "VISIBLE 1" : "VISIBLE 0");
        if (command.starts_with("close")) {
          static_cast<shell::AppService*>(data)->ExecJS(
              std::string("const post2 = ") + kPost +
              "; fetch('/api/window/close', {method: 'POST'})"
              ".then(r => post2('test:closed', r.status))");
        }
        return G_SOURCE_CONTINUE;
      },
      shell.get());
  bus.On("test:closed", [shell, &bus](const shell::Json& status) {
    Say("CLOSED " + status.dump() + " visible=" + (shell->WindowVisible() ? "1" : "0"));
    bus.Once("app:frontend:shutdown", [shell](const shell::Json&) { shell->Shutdown(); });
    bus.Emit("app:shutdown", 1);
  });
  auto err = shell->Start();
  Say("ENDED");
  return err ? 1 : 0;
}
