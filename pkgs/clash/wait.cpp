// Waiting for the daemon and for the core with growing, jittered pauses.
#include <random>
#include <thread>

#include "pkgs/clash/clash.h"
#include "pkgs/logging/logging.h"

namespace clash {
namespace {

using std::chrono::nanoseconds;

struct Backoff {
  nanoseconds first;
  nanoseconds largest;
  const char* pause_line;    // "... sleep ({}), err: {}"
  const char* give_up_line;  // "... give up, err: {}"
};

double RandomUniform() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// Probes until success; after `limit` has passed, the next failure is the
// result. The limit is checked before each pause, so a wait may end up to one
// pause after it.
errors::Error WaitWithBackoff(const Backoff& b, nanoseconds limit, const WaitClock& clock,
                              const std::function<errors::Error()>& probe) {
  auto now = clock.now ? clock.now : std::chrono::steady_clock::now;
  auto uniform = clock.uniform ? clock.uniform : RandomUniform;
  auto sleep = clock.sleep ? clock.sleep : [](nanoseconds d) { std::this_thread::sleep_for(d); };
  const auto start = now();
  nanoseconds nominal = b.first;
  for (;;) {
    errors::Error err = probe();
    if (!err) return {};
    if (now() - start > limit) {
      logging::Warnf(fmt::runtime(b.give_up_line), err);
      return err;
    }
    // Between half and one and a half times the nominal pause.
    auto pause = nanoseconds(static_cast<int64_t>(nominal.count() * (0.5 + uniform())));
    if (nominal.count() >= b.largest.count() / 1.5) {
      nominal = b.largest;
    } else {
      nominal = nanoseconds(static_cast<int64_t>(nominal.count() * 1.5));
    }
    logging::Infof(fmt::runtime(b.pause_line), FormatDuration(pause), err);
    sleep(pause);
  }
}

// "1.5", "0.25" and "2" from a fraction of whole units, without trailing zeros.
std::string Trimmed(int64_t whole, int64_t fraction, int digits) {
  std::string text = std::to_string(whole);
  if (fraction == 0) return text;
  std::string frac = fmt::format("{:0{}}", fraction, digits);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return text + "." + frac;
}

}  // namespace

std::string FormatDuration(nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  ns = ns < 0 ? -ns : ns;
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + Trimmed(ns / 1000, ns % 1000, 3) + "µs";
  if (ns < 1000000000) return sign + Trimmed(ns / 1000000, ns % 1000000, 6) + "ms";
  int64_t hours = ns / 3600000000000;
  int64_t minutes = ns / 60000000000 % 60;
  int64_t rest = ns % 60000000000;
  std::string text = sign;
  if (hours > 0) text += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) text += std::to_string(minutes) + "m";
  return text + Trimmed(rest / 1000000000, rest % 1000000000, 9) + "s";
}

errors::Error Manager::WaitServiceUp(nanoseconds limit) {
  Backoff b{std::chrono::seconds(1), std::chrono::seconds(10),
            "wait daemon failed, sleep ({}), err: {}", "wait daemon give up, err: {}"};
  // Any reply counts, even when no core is recorded.
  return WaitWithBackoff(b, limit, wait_clock_,
                         [this] { return service_mode_->Running().error(); });
}

errors::Error Manager::WaitClashUp(nanoseconds limit) {
  Backoff b{std::chrono::milliseconds(10), std::chrono::seconds(1),
            "wait clash failed, sleep ({}), err: {}", "wait clash give up, err: {}"};
  return WaitWithBackoff(b, limit, wait_clock_, [this] { return clashWait(); });
}

}  // namespace clash
