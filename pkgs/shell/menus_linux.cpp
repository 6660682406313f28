// The application menu bar and the tray menu, built from the catalogue texts.
#include <functional>
#include <string>

#include "pkgs/helper/helper.h"
#include "pkgs/locale/locale.h"
#include "pkgs/shell/accel.h"
#include "pkgs/shell/app_linux.h"
#include "pkgs/shell/gtk_util.h"

namespace shell {
namespace {

// Label text comes from the locale catalogue by key.
std::string Text(const char* key) { return locale::GetLocaleData(key); }

// Connects "activate" to a callback that lives as long as the item.
void OnActivate(GtkWidget* item, std::function<void()> action) {
  // The action lives on the heap as long as the signal connection; the destroy notify deletes it
  // when the closure is finalized, e.g. when the item is destroyed.
  auto* heap = new std::function<void()>(std::move(action));
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        // Guarded stops an exception from an action from unwinding through GTK's C signal code.
        Guarded(*static_cast<std::function<void()>*>(data));
      }),
      heap, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags(0));
}

GtkWidget* Item(GtkWidget* menu, const std::string& label, std::function<void()> action) {
  GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
  OnActivate(item, std::move(action));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

// An item with a shortcut. `bind` false shows the shortcut without taking
// the key from the page (Backspace must keep editing text fields).
GtkWidget* Item(GtkWidget* menu, GtkAccelGroup* accelerators, const std::string& label,
                const char* shortcut, std::function<void()> action, bool bind = true) {
  GtkWidget* item = Item(menu, label, std::move(action));
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
  // The shortcut is written in portable form such as "CmdOrCtrl+q" and passes through
  // GtkAccelerator before gtk_accelerator_parse reads it.
  gtk_accelerator_parse(GtkAccelerator(shortcut).c_str(), &key, &mods);
  // gtk_accelerator_parse leaves key at 0 when it cannot read the text, so the item is kept
  // without any shortcut.
  if (key == 0) return item;
  if (bind) {
    // GTK_ACCEL_VISIBLE shows the keys in the label, and the accelerator group makes them activate
    // the item.
    gtk_widget_add_accelerator(item, "activate", accelerators, key, mods, GTK_ACCEL_VISIBLE);
  } else {
    // Only the label shows the keys; nothing is added to the group, so the key still reaches the
    // focused widget.
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key, mods);
  }
  return item;
}

void Separator(GtkWidget* menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

// Returns the inner menu, not its item, so callers append entries straight into it.
GtkWidget* Submenu(GtkWidget* parent, const std::string& title) {
  GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(parent), item);
  return menu;
}

void OpenPage(const std::string& url) {
  (void)SystemRuntimeCalls().open_url(url);  // the outcome is not looked at
}

void BuildAppMenu(GtkApp& app, GtkWidget* bar, GtkAccelGroup* accelerators) {
  // The first menu is titled with the product name instead of a catalogue text.
  GtkWidget* menu = Submenu(bar, std::string(helper::ProductName));
  Item(menu, Text("menu.main.about"), [&app] { app.ShowAbout(); });
  Separator(menu);
  Item(menu, accelerators, Text("menu.main.hide"), "CmdOrCtrl+h", [&app] { app.HideWindow(); });
  // A desktop without an application concept has no other windows of ours to hide.
  Item(menu, accelerators, Text("menu.main.hide_others"), "CmdOrCtrl+OptionOrAlt+h", [] {});
  Item(menu, Text("menu.main.unhide"), [&app] { app.ShowWindow(); });
  Separator(menu);
  // Ends the loop at once, without the page's clean-up.
  Item(menu, accelerators, Text("menu.main.quit"), "CmdOrCtrl+q", [&app] { app.Quit(); });
}

void BuildEditMenu(GtkApp& app, GtkWidget* bar, GtkAccelGroup* accelerators) {
  GtkWidget* menu = Submenu(bar, Text("menu.edit.name"));
  // Each item gets its own closure holding its command string; `app` is captured by reference, so
  // it must outlive the menu bar.
  auto edit = [&app](const char* command) {
    return [&app, command] { app.RunEditingCommand(command); };
  };
  Item(menu, accelerators, Text("menu.edit.undo"), "CmdOrCtrl+z",
       edit(WEBKIT_EDITING_COMMAND_UNDO));
  Item(menu, accelerators, Text("menu.edit.redo"), "CmdOrCtrl+Shift+z",
       edit(WEBKIT_EDITING_COMMAND_REDO));
  Separator(menu);
  Item(menu, accelerators, Text("menu.edit.cut"), "CmdOrCtrl+x", edit(WEBKIT_EDITING_COMMAND_CUT));
  Item(menu, accelerators, Text("menu.edit.copy"), "CmdOrCtrl+c",
       edit(WEBKIT_EDITING_COMMAND_COPY));
  Item(menu, accelerators, Text("menu.edit.paste"), "CmdOrCtrl+v",
       edit(WEBKIT_EDITING_COMMAND_PASTE));
  Item(menu, accelerators, Text("menu.edit.paste_and_match_style"), "CmdOrCtrl+OptionOrAlt+Shift+v",
       edit(WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT));
  // The key is only displayed; choosing the item sends the "Delete" editing command.
  Item(menu, accelerators, Text("menu.edit.delete"), "backspace", edit("Delete"), /*bind=*/false);
  Item(menu, accelerators, Text("menu.edit.select_all"), "CmdOrCtrl+a",
       edit(WEBKIT_EDITING_COMMAND_SELECT_ALL));
  Separator(menu);
  GtkWidget* speech = Submenu(menu, Text("menu.edit.speech.name"));
  Item(speech, accelerators, Text("menu.edit.speech.start_speaking"),
       "CmdOrCtrl+OptionOrAlt+Shift+.", [&app] {
         // The script first checks window.speechSynthesis, so a page without speech support does
         // nothing; it speaks the current selection as plain text.
         app.ExecJS(
             "window.speechSynthesis && speechSynthesis.speak(new "
             "SpeechSynthesisUtterance(String(window.getSelection())))");
       });
  Item(speech, accelerators, Text("menu.edit.speech.stop_speaking"),
       "CmdOrCtrl+OptionOrAlt+Shift+,",
       [&app] { app.ExecJS("window.speechSynthesis && speechSynthesis.cancel()"); });
}

void BuildHelpMenu(GtkWidget* bar) {
  GtkWidget* menu = Submenu(bar, Text("menu.help.name"));
  // The help items open their addresses through OpenPage, i.e. the machine's runtime call, not
  // through the page.
  Item(menu, Text("menu.help.support-center"), [] { OpenPage(SupportCenterURL()); });
  Item(menu, Text("menu.help.contact-support"), [] { OpenPage(ContactSupportURL()); });
}

}  // namespace

GtkWidget* BuildMenuBar(GtkApp& app, GtkAccelGroup* accelerators) {
  GtkWidget* bar = gtk_menu_bar_new();
  // The order of these calls is the left-to-right order of the menus in the bar.
  BuildAppMenu(app, bar, accelerators);
  BuildEditMenu(app, bar, accelerators);
  BuildHelpMenu(bar);
  return bar;
}

GtkWidget* BuildTrayMenu(GtkApp& app, GtkWidget** window_item, GtkWidget** toggle_item,
                         GtkWidget* mode_items[3], bool* setting_modes) {
  // The window item, toggle item and three mode items are handed back through the out parameters
  // so the caller can change them after the menu is built.
  GtkWidget* menu = gtk_menu_new();
  *window_item =
      Item(menu, Text("systray.action.display.hidden"), [&app] { app.tray().ChooseWindowItem(); });
  *toggle_item =
      Item(menu, Text("systray.action.toggle.turn_on"), [&app] { app.tray().ChooseToggle(); });
  // The toggle starts insensitive, as do the mode items below.
  gtk_widget_set_sensitive(*toggle_item, FALSE);

  GtkWidget* modes = Submenu(menu, Text("systray.action.proxy_mode.text"));
  for (int i = 0; i < 3; ++i) {
    // Check items drawn as radio items: a GTK radio group cannot have none checked.
    GtkWidget* item = gtk_check_menu_item_new_with_label(Text(kModeKeys[i]).c_str());
    gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(item), TRUE);
    gtk_widget_set_sensitive(item, FALSE);
    // `item`, `i` and the `setting_modes` pointer are captured by value; the flag it points to
    // must outlive the menu.
    OnActivate(item, [&app, item, i, setting_modes] {
      // Any activate while the flag is set is ignored; this covers code that sets check marks on
      // purpose and the nested activate below.
      if (*setting_modes) return;
      // The check mark follows the page's "state:change:mode", not the click.
      *setting_modes = true;
      // GTK has already flipped the mark on the click, so this flips it back; set_active emits
      // activate again, which returns at the flag test above.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item),
                                     !gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
      *setting_modes = false;
      // Modes are numbered from 1, so the third item sends 3.
      app.tray().ChooseMode(i + 1);
    });
    gtk_menu_shell_append(GTK_MENU_SHELL(modes), item);
    mode_items[i] = item;
  }

  GtkWidget* quit =
      Item(menu, Text("systray.action.quit.text"), [&app] { app.tray().ChooseQuit(); });
  gtk_widget_set_tooltip_text(quit, Text("systray.action.quit.tooltip").c_str());
  // New menu items start hidden, so the whole tree is shown once here.
  gtk_widget_show_all(menu);
  return menu;
}

}  // namespace shell
