/*
 * Brings the TUN device up and down. Start first calls Stop, then in order: opens the netlink
 * socket and the device, hands the descriptor to a Stack, adds addresses, raises the link and
 * opens listeners. It then optionally binds the core's sockets to the uplink and adds routes, and
 * finally starts the stack and a sweep coroutine. Any failing step goes through fail, which logs
 * and calls Stop. Stop takes the State out of state_ and undoes it: flows, routes, uplink watcher,
 * auto interface, then the device.
 */
#include "core/tun/tun.h"

#include <net/if.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <set>

#include "core/log/log.h"
#include "core/net/bind.h"
#include "core/tun/addresses.h"
#include "core/tun/device_linux.h"
#include "core/tun/nat.h"
#include "core/tun/routes_linux.h"
#include "core/tun/stack.h"
#include "core/tun/udp.h"
#include "core/tun/uplink_linux.h"

namespace core::tun {
namespace {

constexpr auto kSweepEvery = std::chrono::seconds(5);

// "auto-route" with no lists of its own carries everything.
std::vector<std::string> RoutesOf(const Settings& s, bool v4) {
  // When either list is non-empty the given lists are used, so an empty list for one family adds
  // no routes for that family. Otherwise two /1 halves per family cover every address, and being
  // longer than a /0 default route, they win the longest-prefix match without replacing it.
  const auto& list = v4 ? s.inet4_route_address : s.inet6_route_address;
  if (!s.inet4_route_address.empty() || !s.inet6_route_address.empty()) return list;
  if (v4) return {"0.0.0.0/1", "128.0.0.0/1"};
  return {"::/1", "8000::/1"};
}

awaitable<void> Sweep(std::shared_ptr<Stack> stack) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Expires idle translations and sessions every 5 seconds until the stack stops. The shared_ptr
  // parameter keeps the Stack alive meanwhile.
  while (!stack->stopped()) {
    timer.expires_after(kSweepEvery);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (stack->stopped()) co_return;
    stack->Expire(std::chrono::steady_clock::now());
  }
}

}  // namespace

// Everything one running device owns; Stop undoes it in reverse.
struct Tun::State {
  netlink::Socket nl;
  int ifindex = 0;
  bool ipv6 = false;
  std::unique_ptr<RouteSet> routes;
  std::unique_ptr<UplinkWatcher> uplink;
  bool auto_interface_set = false;
  std::shared_ptr<Stack> stack;
};

Tun::Tun(asio::any_io_executor ex, tunnel::Tunnel& tunnel) : ex_(std::move(ex)), tunnel_(tunnel) {}

Tun::~Tun() { Stop(); }

// False after Stop, because Stop resets state_.
bool Tun::Up() const { return state_ && state_->stack && !state_->stack->stopped(); }

std::string Tun::Start(const Settings& settings) {
  Stop();
  settings_ = settings;
  if (settings.stack != "gvisor")
    log::Warnf("tun: stack \"{}\" is not built in; using \"gvisor\"", settings.stack);
  auto st = std::make_shared<State>();
  // state_ is set before any step so that fail's call to Stop can undo partial work.
  state_ = st;
  auto fail = [&](std::string why) {
    log::Errorf("tun: start {}: {}", settings.device, why);
    Stop();
    return why;
  };
  if (!st->nl.ok()) return fail("open route socket: " + std::string(std::strerror(errno)));
  std::string error;
  int fd = OpenTunDevice(settings.device, error);
  if (fd < 0) return fail(error);
  st->ifindex = static_cast<int>(::if_nametoindex(settings.device.c_str()));
  // From here a failure closes the descriptor through the Stack in Stop or in its destructor.
  st->stack = std::make_shared<Stack>(ex_, tunnel_, fd, settings);  // owns fd from here
  if (auto ec = AddAddress(st->nl, st->ifindex, kDevice4, kPrefix4))
    return fail("add address: " + ec.message());
  // IPv6 may be off on this system: then the device carries IPv4 only.
  if (auto ec = AddAddress(st->nl, st->ifindex, kDevice6, kPrefix6)) {
    log::Warnf("tun: no IPv6 on {}: {}", settings.device, ec.message());
  } else {
    // This flag decides both whether the IPv6 listener opens and whether IPv6 routes are added.
    st->ipv6 = true;
  }
  if (auto ec = SetLinkUp(st->nl, st->ifindex, settings.mtu))
    return fail("link up: " + ec.message());
  if (auto why = st->stack->Listen(st->ipv6); !why.empty()) return fail(why);

  if (settings.auto_detect_interface) {
    // Before the routes: the core's own sockets must never follow them.
    st->uplink = std::make_unique<UplinkWatcher>(
        ex_, st->ifindex, [](const std::string& name) { net::SetAutoInterface(name); });
    if (st->uplink->current().empty()) {
      log::Warnf("tun: no default route found; outbound sockets are not bound");
    } else {
      log::Infof("tun: outbound interface {}", st->uplink->current());
    }
    net::SetAutoInterface(st->uplink->current());
    st->auto_interface_set = true;
  }
  if (settings.auto_route) {
    st->routes = std::make_unique<RouteSet>(st->nl);
    for (bool v4 : {true, false}) {
      // Without an IPv6 address on the device, no IPv6 routes are added.
      if (!v4 && !st->ipv6) break;
      for (const auto& text : RoutesOf(settings, v4)) {
        auto prefix = ParsePrefix(text);
        if (!prefix) continue;  // checked when the settings were read
        if (auto ec = st->routes->Add(st->ifindex, *prefix))
          return fail("add route " + text + ": " + ec.message());
      }
    }
  }
  st->stack->Run();
  asio::co_spawn(ex_, Sweep(st->stack), asio::detached);
  log::Infof("tun: {} is up ({}, mtu {}{})", settings.device, ToString(Prefix{kDevice4, kPrefix4}),
             settings.mtu,
             st->routes ? ", " + std::to_string(st->routes->added().size()) + " routes" : "");
  return "";
}

void Tun::Stop() {
  if (!state_) return;
  // Moving state_ out first makes a nested or repeated Stop return at once and makes Up report
  // false.
  auto st = std::move(state_);
  // Flows first, while the device still carries their last packets to the apps.
  if (st->stack) st->stack->Stop();
  if (st->routes) st->routes->RemoveAll();
  if (st->uplink) st->uplink->Stop();
  if (st->auto_interface_set) net::SetAutoInterface("");
  if (st->stack) st->stack->CloseDevice();
  // settings_ still holds the settings of the last Start, so the log names that device.
  log::Infof("tun: {} is down", settings_.device);
}

}  // namespace core::tun
