// The client's command line: boolean switches in the usual single-dash form
// ("-autorun", "--autorun", "-autorun=false") and the one valued flag
// "-serve ADDR" (or "-serve=ADDR").
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace args {

struct Flags {
  bool autorun = false;          // start with the window hidden
  bool devtool = false;          // open the web inspector
  bool daemon = false;           // daemon run mode
  bool installdriver = false;    // accepted and ignored
  bool uninstalldriver = false;  // accepted and ignored
  bool testnetfilter = false;    // accepted and ignored
  // Serve the page and the control API over HTTP on this loopback address
  // instead of opening a window.
  std::optional<std::string> serve;
};

struct ParseResult {
  Flags flags;
  // Set when the program must end: 2 for a bad command line, 0 for "-h".
  std::optional<int> exit_status;
  std::string message;  // what to print on standard error before ending
};

ParseResult Parse(const std::vector<std::string>& arguments);

// "Usage of <program>:" followed by one entry per flag with its help text.
std::string Usage(const std::string& program);

}  // namespace args
