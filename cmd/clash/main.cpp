// clash: the proxy core. Flags: -d DIR, -f FILE, -ext-ctl HOST:PORT,
// -secret S, -m (accepted, no effect), -v (version), -t (test the
// configuration and exit).
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#include "core/controller/controller.h"
#include "core/engine/engine.h"
#include "core/log/log.h"

namespace {

using namespace core;

// Empty strings mean the flag was not given; main then falls back to the working directory,
// "config.yaml" under the home directory, or the profile's own controller address and secret.
struct Flags {
  std::string dir, file, ext_ctl, secret;
  bool version = false, test = false;
};

// Go-style flags: "-name value", "-name=value", with one or two dashes.
bool ParseFlags(int argc, char** argv, Flags& f, std::string& error) {
  // Only these four names consume a value; -v, -t and -m are matched first, so "-v=x" sets the
  // version flag and ignores "x".
  const std::map<std::string, std::string*> with_value = {
      {"d", &f.dir}, {"f", &f.file}, {"ext-ctl", &f.ext_ctl}, {"secret", &f.secret}};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Positional arguments and a lone "-" are rejected; "--" alone becomes the empty name and
    // fails as an undefined flag.
    if (arg.size() < 2 || arg[0] != '-') {
      error = "unexpected argument " + arg;
      return false;
    }
    // At most two dashes are removed, so "---d" leaves "-d" and fails the lookup.
    arg.erase(0, arg[1] == '-' ? 2 : 1);
    std::string value;
    bool has_value = false;
    // The split is at the first '=', so "-secret=a=b" gives the value "a=b".
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    if (arg == "v") {
      f.version = true;
    } else if (arg == "t") {
      f.test = true;
    } else if (arg == "m") {
      // Accepted for compatibility; it changes nothing.
    } else if (auto it = with_value.find(arg); it != with_value.end()) {
      // Without "=", the next argument is taken as the value even if it starts with a dash: "-d
      // -v" sets the directory to "-v".
      if (!has_value) {
        if (i + 1 >= argc) {
          error = "flag needs an argument: -" + arg;
          return false;
        }
        value = argv[++i];
      }
      *it->second = value;
    } else {
      error = "flag provided but not defined: -" + arg;
      return false;
    }
  }
  return true;
}

// A missing profile is not an error: the default Config is used and a warning is logged. Any
// exception from config::Load reaches main's catch blocks.
config::Config LoadProfile(const std::string& path) {
  if (!std::filesystem::exists(path)) {
    log::Warnf("configuration file {} does not exist; starting with an empty one", path);
    return config::Config{};
  }
  return config::Load(path);
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  std::string error;
  // Usage errors exit with 2; configuration and startup failures below exit with 1; a normal
  // shutdown or a successful -v or -t exits with 0.
  if (!ParseFlags(argc, argv, flags, error)) {
    std::fprintf(
        stderr,
        "%s\nusage: clash [-d dir] [-f file] [-ext-ctl host:port] [-secret s] [-m] [-t] [-v]\n",
        error.c_str());
    return 2;
  }
  // The version is printed before the file system is touched or a profile is read.
  if (flags.version) {
    std::printf("Clash %s linux with C++20 %s\n", std::string(engine::kVersion).c_str(), __DATE__);
    return 0;
  }
  namespace fs = std::filesystem;
  std::error_code fs_ec;
  // The error_code overloads keep a failure from throwing; on failure the path is empty, so home
  // becomes "".
  std::string home = flags.dir.empty() ? fs::current_path(fs_ec).string()
                                       : fs::absolute(flags.dir, fs_ec).string();
  // An explicit -f path is used as given, so a relative one resolves against the process's working
  // directory, not against -d: "-d /srv -f x.yaml" reads ./x.yaml.
  std::string file = flags.file.empty() ? (fs::path(home) / "config.yaml").string() : flags.file;

  // The concurrency hint of 1 matches the single thread that calls io.run() below.
  asio::io_context io(1);
  try {
    // The engine is built before the profile is loaded, so -t checks through the same engine that
    // would apply it.
    engine::Engine engine(io.get_executor(), engine::Options{home});
    config::Config cfg = LoadProfile(file);
    // Test mode only checks the profile: nothing is applied and nothing listens.
    if (flags.test) {
      engine.Check(cfg);
      std::printf("configuration file %s test is successful\n", file.c_str());
      return 0;
    }
    // Command-line values take precedence over the profile; both are copied here because cfg is
    // moved into the engine two lines down.
    std::string ext_ctl = flags.ext_ctl.empty() ? cfg.external_controller : flags.ext_ctl;
    std::string secret = flags.secret.empty() ? cfg.secret : flags.secret;
    engine.Apply(std::move(cfg));

    controller::Controller ctl(io.get_executor(), engine, secret);
    // With no address from either source, the controller is created but never listens.
    if (!ext_ctl.empty()) ctl.Listen(ext_ctl);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    // The handler stops the controller, then the engine, then the io_context, which makes io.run()
    // return and main exit with 0.
    signals.async_wait([&](error_code ec, int sig) {
      // A set error code means the wait was cancelled rather than a signal having arrived.
      if (ec) return;
      log::Infof("received signal {}, shutting down", sig);
      ctl.Stop();
      engine.Stop();
      io.stop();
    });
    // With SIGPIPE ignored, a write to a peer that has closed fails with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    io.run();
    return 0;
  } catch (const config::ConfigError& e) {
    // In test mode the failure goes to stdout in the same form as the success line; otherwise it
    // is logged.
    if (flags.test) {
      std::printf("configuration file %s test failed: %s\n", file.c_str(), e.what());
    } else {
      log::Errorf("parse config error: {}", e.what());
    }
    return 1;
  } catch (const std::exception& e) {
    log::Errorf("start error: {}", e.what());
    return 1;
  }
}
