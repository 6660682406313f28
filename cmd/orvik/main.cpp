// The desktop client: reads the command line and runs the application or the
// daemon run mode.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/orvik/startup.h"
#include "pkgs/args/args.h"

int main(int argc, char** argv) {
  auto parsed = args::Parse(std::vector<std::string>(argv, argv + argc));
  if (parsed.exit_status) {
    std::fputs(parsed.message.c_str(), stderr);
    return *parsed.exit_status;
  }
  if (parsed.flags.daemon) return orvik::RunDaemon();
  orvik::RegisterRouteBuilders();
  return orvik::RunApp(parsed.flags, argv);
}
