/*
 * Turns a menu shortcut such as "CmdOrCtrl+Shift+." into a GTK accelerator string: the parts
 * before the last "+" are mapped to modifiers, and the last part is the key, renamed where GTK
 * needs a name.
 */
#include "pkgs/shell/accel.h"

#include <map>
#include <vector>

namespace shell {

std::string GtkAccelerator(std::string_view shortcut) {
  static const std::map<std::string_view, std::string_view> kModifiers = {
      {"CmdOrCtrl", "<Control>"}, {"OptionOrAlt", "<Alt>"}, {"Shift", "<Shift>"}};
  static const std::map<std::string_view, std::string_view> kKeys = {
      {".", "period"}, {",", "comma"}, {"backspace", "BackSpace"}};
  std::vector<std::string_view> parts;
  // Split on "+", but a trailing "+" would be the key itself; menus use none.
  for (std::size_t start = 0; start <= shortcut.size();) {
    auto plus = shortcut.find('+', start);
    if (plus == std::string_view::npos) plus = shortcut.size();
    parts.push_back(shortcut.substr(start, plus - start));
    start = plus + 1;
  }
  // A trailing "+" leaves an empty last part, so the shortcut is rejected.
  if (parts.empty() || parts.back().empty()) return "";
  std::string out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // Unknown modifiers are dropped: "Shift+." gives "<Shift>period", "Cmd+." gives "period".
    if (auto m = kModifiers.find(parts[i]); m != kModifiers.end()) out += m->second;
  }
  auto key = kKeys.find(parts.back());
  // Other keys pass unchanged: "CmdOrCtrl+Q" gives "<Control>Q".
  out += key != kKeys.end() ? key->second : parts.back();
  return out;
}

}  // namespace shell
