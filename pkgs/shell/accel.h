// Shortcut texts of the menus ("CmdOrCtrl+Shift+z") in the GTK accelerator
// form ("<Control><Shift>z"). Private to this module.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// "" for an empty text; unknown modifiers are dropped.
std::string GtkAccelerator(std::string_view shortcut);

}  // namespace shell
