/*
 * Routes and relays connections. Pick works on a copy of the current snapshot: it names the
 * destination, chooses a first target by mode or rule, then follows each group's Next choice down
 * to a leaf. Connect and ConnectUdp call Pick, dial the leaf, log the outcome and register the
 * connection in the table with a closer that shuts the upstream. Relay runs two Pump coroutines
 * that share one RelayState and draw buffers from a per-thread pool. Once one direction has ended,
 * the remaining reads are bounded by a linger time.
 */
#include "core/tunnel/tunnel.h"

#include <array>

#include "core/log/log.h"

namespace core::tunnel {
namespace {

constexpr std::size_t kRelayBuffer = 32 * 1024;
// After one side finished, the other may stay quiet this long before both close.
constexpr auto kHalfCloseLinger = std::chrono::seconds(60);

// Relay buffers are reused: a connection takes two and gives them back.
class BufferPool {
 public:
  using Buffer = std::unique_ptr<std::array<char, kRelayBuffer>>;
  // The pool is thread_local, so it needs no lock; a buffer given back on another thread joins
  // that thread's pool.
  static Buffer Take() {
    auto& free = Free();
    if (free.empty()) return std::make_unique<std::array<char, kRelayBuffer>>();
    Buffer b = std::move(free.back());
    free.pop_back();
    return b;
  }
  static void Give(Buffer b) {
    auto& free = Free();
    // At most 256 free buffers, 8 MiB per thread, are kept; any beyond that are freed.
    if (free.size() < 256) free.push_back(std::move(b));
  }

 private:
  static std::vector<Buffer>& Free() {
    thread_local std::vector<Buffer> free;
    return free;
  }
};

struct RelayState {
  bool one_done = false;  // one direction ended; the other reads with a deadline
  bool failed = false;    // a direction ended with an error: close everything
};

// Copies from `from` to `to` until EOF or an error.
awaitable<void> Pump(Stream& from, Stream& to, stats::Tracker& tracker, bool upload,
                     RelayState& state) {
  auto buf = BufferPool::Take();
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  while (true) {
    std::size_t n;
    if (state.one_done) {
      // Once the other direction has ended, the Deadline's callback closes `from` after
      // kHalfCloseLinger, so a read that stays quiet fails and the loop ends.
      Deadline deadline(ex, kHalfCloseLinger, [&from] { from.Close(); });
      n = co_await from.ReadSome(asio::buffer(*buf), ec);
    } else {
      n = co_await from.ReadSome(asio::buffer(*buf), ec);
    }
    if (ec) break;
    co_await to.WriteAll(asio::buffer(buf->data(), n), ec);
    if (ec) break;
    upload ? tracker.AddUpload(n) : tracker.AddDownload(n);
  }
  BufferPool::Give(std::move(buf));
  // Only a clean EOF, while the other direction has not failed, is passed on as a half close. Any
  // error closes both streams, so the other pump's pending read also ends.
  if (ec == asio::error::eof && !state.failed) {
    to.ShutdownWrite();  // pass the half close on
  } else {
    state.failed = true;
    from.Close();
    to.Close();
  }
  state.one_done = true;
}

std::string DescribeRoute(const Route& r) {
  std::string out = r.rule.empty() ? "no rule" : r.rule;
  if (!r.payload.empty()) out += "(" + r.payload + ")";
  // The chain is leaf first, so back() is the first target and front() is the leaf. For example,
  // chain {"hk1","Proxy"} reads "... using Proxy[hk1]". The chain must not be empty.
  std::string via = r.chain.back();
  if (r.chain.size() > 1) via += "[" + r.chain.front() + "]";
  return out + " using " + via;
}

}  // namespace

void NameDestination(Metadata& md, const dns::Resolver& resolver) {
  // Leaves alone flows that already carry a name and flows with no destination address.
  if (!md.host.empty() || !md.dst_ip) return;
  if (auto host = resolver.FakeIpHost(*md.dst_ip)) {
    // A fake-ip address means nothing outside: route and dial by its name.
    md.host = *host;
    md.dst_ip.reset();
  } else if (auto seen = resolver.HostOf(*md.dst_ip)) {
    md.host = *seen;  // redir-host: rules see the name, the dial keeps the address
  }
}

void Tunnel::Update(std::shared_ptr<const Snapshot> snapshot) { snapshot_ = std::move(snapshot); }

awaitable<Route> Tunnel::Pick(Metadata& md) {
  // The local copy keeps this snapshot alive across the rule match's co_await, even if Update
  // swaps it meanwhile.
  auto snap = snapshot_;
  if (snap->resolver) NameDestination(md, *snap->resolver);
  Route route;
  std::shared_ptr<Outbound> target;
  auto find = [&](const std::string& name) {
    auto it = snap->proxies.find(name);
    return it == snap->proxies.end() ? nullptr : it->second;
  };
  switch (snap->mode) {
    case config::Mode::kDirect:
      target = find("DIRECT");
      route.rule = "Direct";
      break;
    case config::Mode::kGlobal:
      target = find("GLOBAL");
      route.rule = "Global";
      break;
    case config::Mode::kRule: {
      // (No co_await inside ?: : GCC 12 miscompiles it.)
      const rules::Rule* rule = nullptr;
      if (snap->rules) rule = co_await snap->rules->Match(md, *snap->resolver);
      if (rule) {
        target = find(rule->target);
        route.rule = std::string(rules::RuleTypeName(rule->type));
        route.payload = rule->payload;
      } else {
        target = find("DIRECT");
        route.rule = "Match";
      }
      break;
    }
  }
  // When the chosen name is not among the proxies, the route has no leaf and callers report "no
  // route".
  if (!target) co_return route;
  // Walk the groups down to the proxy that dials.
  std::vector<std::string> path{target->name()};
  // The depth cap stops a cycle of groups; after 32 steps the current target is taken as the leaf.
  for (int depth = 0; depth < 32; ++depth) {
    auto next = target->Next(md);
    if (!next) break;
    target = next;
    path.push_back(target->name());
  }
  route.leaf = target;
  route.chain.assign(path.rbegin(), path.rend());
  co_return route;
}

awaitable<TcpConn> Tunnel::Connect(Metadata md) {
  Route route = co_await Pick(md);
  std::string from = JoinHostPort(md.src_ip.to_string(), md.src_port);
  if (!route.leaf) {
    log::Warnf("[TCP] {} --> {} has no route", from, md.RemoteAddress());
    co_return TcpConn{nullptr, nullptr, "no route"};
  }
  auto dialed = co_await route.leaf->DialTcp(md);
  if (!dialed.stream) {
    log::Warnf("[TCP] dial {} (match {}) {} --> {} error: {}", route.chain.back(),
               DescribeRoute(route), from, md.RemoteAddress(), dialed.error);
    co_return TcpConn{nullptr, nullptr, dialed.error};
  }
  log::Infof("[TCP] {} --> {} match {}", from, md.RemoteAddress(), DescribeRoute(route));
  TcpConn conn;
  conn.upstream = std::move(dialed.stream);
  // Only a successful dial is registered; the closer lets the table close the upstream.
  conn.tracker = table_.Add(md, route.rule, route.payload, route.chain);
  Stream* up = conn.upstream.get();
  conn.tracker->SetCloser([up] { up->Close(); });
  co_return conn;
}

awaitable<UdpConn> Tunnel::ConnectUdp(Metadata md) {
  Route route = co_await Pick(md);
  if (!route.leaf) co_return UdpConn{nullptr, nullptr, "no route"};
  auto dialed = co_await route.leaf->DialUdp(md);
  if (!dialed.conn) {
    log::Warnf("[UDP] dial {} --> {} error: {}", route.chain.back(), md.RemoteAddress(),
               dialed.error);
    co_return UdpConn{nullptr, nullptr, dialed.error};
  }
  log::Infof("[UDP] {} --> {} match {}", JoinHostPort(md.src_ip.to_string(), md.src_port),
             md.RemoteAddress(), DescribeRoute(route));
  UdpConn conn;
  conn.conn = std::move(dialed.conn);
  conn.tracker = table_.Add(md, route.rule, route.payload, route.chain);
  auto* pc = conn.conn.get();
  conn.tracker->SetCloser([pc] { pc->Close(); });
  co_return conn;
}

awaitable<void> Tunnel::Relay(Stream& client, TcpConn& conn) {
  Stream& up = *conn.upstream;
  // Replaces the closer set in Connect, so closing from the table also ends the client side. The
  // captured references are why the closer is cleared before returning.
  conn.tracker->SetCloser([&client, &up] {
    client.Close();
    up.Close();
  });
  auto ex = co_await asio::this_coro::executor;
  RelayState state;
  // The timer starts at the maximum time and only serves as a wake-up; the upload pump's
  // completion cancels it.
  asio::steady_timer both_done(ex, asio::steady_timer::time_point::max());
  bool upload_done = false;
  asio::co_spawn(ex, Pump(client, up, *conn.tracker, true, state), [&](std::exception_ptr) {
    upload_done = true;
    both_done.cancel();
  });
  // Download runs inline while upload runs as its own coroutine. Its completion handler captures
  // these locals by reference, so the function must not return before upload_done is set.
  co_await Pump(up, client, *conn.tracker, false, state);
  // The upload read already pending has no deadline: close both sides once
  // it has been idle for the linger time.
  uint64_t seen = conn.tracker->upload;
  while (!upload_done) {
    both_done.expires_after(kHalfCloseLinger);
    error_code ec;
    co_await both_done.async_wait(asio::redirect_error(use_awaitable, ec));
    if (upload_done) break;
    // Both sides are closed only after a full linger period with no new upload bytes. Closing
    // makes the pending read fail, which ends the upload pump and sets upload_done.
    if (!ec && conn.tracker->upload == seen) {
      client.Close();
      up.Close();
    }
    seen = conn.tracker->upload;
  }
  conn.tracker->SetCloser(nullptr);
  client.Close();
  up.Close();
}

}  // namespace core::tunnel
