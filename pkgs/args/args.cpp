/*
 * Parses the client's command line in order from the second argument, stopping at "--" or at the
 * first argument that is not a flag. One table maps each boolean switch name to its help text and
 * to the Flags member it sets. "-serve" is handled apart because it takes a value. Usage walks the
 * same table, so the accepted names and the help come from one place. Failures give exit status 2
 * with the reason followed by the usage text, while "-h" or "-help" gives status 0 with the usage.
 */
#include "pkgs/args/args.h"

#include <functional>

namespace args {
namespace {

struct BoolFlag {
  const char* name;
  const char* help;
  // Points to the Flags member this switch sets; Parse applies it with .* once the name matches.
  bool Flags::*field;
};

constexpr BoolFlag kBoolFlags[] = {
    {"autorun", "Start in autorun mode", &Flags::autorun},
    {"daemon", "Run daemon", &Flags::daemon},
    {"devtool", "Open devtool", &Flags::devtool},
    {"installdriver", "Install driver", &Flags::installdriver},
    {"testnetfilter", "Test netfilter", &Flags::testnetfilter},
    {"uninstalldriver", "Uninstall driver", &Flags::uninstalldriver},
};

constexpr const char* kServeHelp =
    "Serve the page and control API on this loopback address (e.g. 127.0.0.1:0) "
    "instead of opening a window";

// Only these twelve spellings are accepted. Anything else, such as "yes" or the empty value from
// "-autorun=", makes Parse fail.
std::optional<bool> ParseBool(const std::string& text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True")
    return true;
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False")
    return false;
  return std::nullopt;
}

ParseResult Fail(const std::string& program, const std::string& why) {
  return {{}, 2, why + "\n" + Usage(program)};
}

}  // namespace

std::string Usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& f : kBoolFlags) {
    out += std::string("  -") + f.name + "\n    \t" + f.help + "\n";
    // -serve is inserted after -installdriver, which keeps the listing in alphabetical order.
    if (std::string(f.name) == "installdriver") {
      out += std::string("  -serve address\n    \t") + kServeHelp + "\n";
    }
  }
  return out;
}

ParseResult Parse(const std::vector<std::string>& arguments) {
  // With no arguments at all, the usage text names the program "orvik".
  std::string program = arguments.empty() ? "orvik" : arguments[0];
  ParseResult result;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;  // flags end at the first non-flag
    // One or two leading dashes are dropped. "---x" leaves "-x" and "-=x" leaves "=x", and both
    // are rejected next.
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return Fail(program, "bad flag syntax: " + arg);
    std::string name = body.substr(0, body.find('='));
    std::optional<std::string> value;
    // Only the first '=' splits, so "-serve=a=b" gives the value "a=b".
    if (body.find('=') != std::string::npos) value = body.substr(body.find('=') + 1);
    if (name == "h" || name == "help") return {{}, 0, Usage(program)};
    if (name == "serve") {
      if (!value) {
        if (i + 1 >= arguments.size()) return Fail(program, "flag needs an argument: -serve");
        // Without '=', -serve consumes the next argument whatever it looks like, even one starting
        // with '-', and the loop skips it.
        value = arguments[++i];
      }
      result.flags.serve = *value;
      continue;
    }
    const BoolFlag* flag = nullptr;
    for (const auto& f : kBoolFlags) {
      if (name == f.name) flag = &f;
    }
    if (flag == nullptr) return Fail(program, "flag provided but not defined: -" + name);
    bool on = true;
    if (value) {
      auto parsed = ParseBool(*value);
      if (!parsed) {
        return Fail(program,
                    "invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
      }
      on = *parsed;
    }
    // A later mention overrides an earlier one: "-daemon -daemon=false" leaves daemon off.
    result.flags.*(flag->field) = on;
  }
  return result;
}

}  // namespace args
