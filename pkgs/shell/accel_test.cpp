/*
 * Table test for GtkAccelerator: each shortcut text must turn into the expected GTK accelerator
 * string, covering modifier order, punctuation key names, a lone key and the empty text.
 */
#include "pkgs/shell/accel.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace shell {
namespace {

TEST(GtkAcceleratorTest, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CmdOrCtrl+h", "<Control>h"},
      {"CmdOrCtrl+OptionOrAlt+h", "<Control><Alt>h"},
      {"CmdOrCtrl+Shift+z", "<Control><Shift>z"},
      {"CmdOrCtrl+OptionOrAlt+Shift+v", "<Control><Alt><Shift>v"},
      {"CmdOrCtrl+OptionOrAlt+Shift+.", "<Control><Alt><Shift>period"},
      {"CmdOrCtrl+OptionOrAlt+Shift+,", "<Control><Alt><Shift>comma"},
      {"backspace", "BackSpace"},
      {"", ""},
  };
  // Streaming the input into the failure message shows which case failed.
  for (const auto& [in, want] : cases) EXPECT_EQ(GtkAccelerator(in), want) << in;
}

}  // namespace
}  // namespace shell
