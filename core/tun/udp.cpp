#include "core/tun/udp.h"

#include <deque>

#include "core/log/log.h"

namespace core::tun {
namespace {

constexpr std::size_t kMaxSessions = 4096;
constexpr std::size_t kMaxQueued = 128;  // datagrams waiting for a route per session
constexpr std::size_t kMaxRoutesPerSession = 16;

std::string Key(const proto::SocksAddr& a) { return JoinHostPort(a.host, a.port); }

proto::SocksAddr AddrOf(const Metadata& md) {
  if (!md.host.empty()) return {md.host, true, md.dst_port};
  return {md.dst_ip->to_string(), false, md.dst_port};
}

}  // namespace

bool Hijacks(const std::vector<HijackTarget>& targets, bool tcp, const Endpoint& dst) {
  for (const auto& t : targets) {
    if ((tcp ? t.tcp : t.udp) && t.port == dst.port && (!t.ip || *t.ip == Unmap(dst.ip)))
      return true;
  }
  return false;
}

Metadata FlowMetadata(Network network, const Endpoint& app, const Endpoint& dst,
                      const dns::Resolver* resolver) {
  Metadata md;
  md.network = network;
  md.type = InboundType::kTun;
  md.src_ip = app.ip;
  md.src_port = app.port;
  md.dst_port = dst.port;
  md.dst_ip = dst.ip;
  if (resolver) tunnel::NameDestination(md, *resolver);
  return md;
}

// One route's association: its datagrams and where answers appear to come from.
struct Route {
  std::unique_ptr<outbound::PacketConn> conn;
  std::shared_ptr<stats::Tracker> tracker;
  // The address the app used, by the address the datagram went out to (a
  // name for a fake address), so answers come back from what the app knows.
  std::map<std::string, Endpoint> shown;
};

struct UdpSessions::Session {
  Endpoint app;
  Clock::time_point last;
  std::deque<std::pair<Endpoint, std::string>> queue;
  bool busy = false, closed = false;
  std::map<std::string, std::shared_ptr<Route>> routes;  // by the leaf outbound's name

  void Close() {
    closed = true;
    queue.clear();
    for (auto& [name, r] : routes) r->conn->Close();
    routes.clear();
  }
};

namespace {

// Answers of one route until it closes, written back to the app.
awaitable<void> Answers(std::shared_ptr<UdpSessions::Session> s, std::shared_ptr<Route> r,
                        std::string name, std::shared_ptr<UdpSessions::Writer> write) {
  std::string buf(65535, '\0');
  while (!s->closed) {
    error_code ec;
    proto::SocksAddr from;
    std::size_t n = co_await r->conn->RecvFrom(asio::buffer(buf), from, ec);
    if (ec || s->closed) break;
    Endpoint src;
    if (auto it = r->shown.find(Key(from)); it != r->shown.end()) {
      src = it->second;
    } else if (auto ip = ParseIp(from.host)) {
      src = {Unmap(*ip), from.port};  // a peer the app did not name: endpoint-independent
    } else {
      continue;
    }
    if (src.ip.is_v4() != s->app.ip.is_v4()) continue;  // the app cannot take it
    s->last = UdpSessions::Clock::now();
    r->tracker->AddDownload(n);
    (*write)(BuildUdp(src, s->app, {buf.data(), n}));
  }
  // Closed from outside (e.g. DELETE /connections): the next datagram dials anew.
  if (auto it = s->routes.find(name); it != s->routes.end() && it->second == r) {
    r->conn->Close();
    s->routes.erase(it);
  }
}

}  // namespace

UdpSessions::UdpSessions(asio::any_io_executor ex, tunnel::Tunnel& tunnel, Writer write,
                         std::vector<HijackTarget> hijack, Clock::duration idle)
    : ex_(std::move(ex)),
      tunnel_(tunnel),
      write_(std::make_shared<Writer>(std::move(write))),
      hijack_(std::move(hijack)),
      idle_(idle) {}

UdpSessions::~UdpSessions() { Close(); }

void UdpSessions::Handle(const Endpoint& src, const Endpoint& dst, std::string_view payload) {
  if (closed_) return;
  auto resolver = tunnel_.snapshot()->resolver;
  if (Hijacks(hijack_, false, dst) && resolver) {
    auto write = write_;
    asio::co_spawn(
        ex_,
        [resolver, write, src, dst, query = std::string(payload)]() -> awaitable<void> {
          std::string answer = co_await resolver->Exchange(query);
          if (!answer.empty()) (*write)(BuildUdp(dst, src, answer));
        },
        asio::detached);
    return;
  }
  auto it = sessions_.find(src);
  if (it == sessions_.end()) {
    if (sessions_.size() >= kMaxSessions) return;
    auto s = std::make_shared<Session>();
    s->app = src;
    it = sessions_.emplace(src, s).first;
  }
  auto s = it->second;
  s->last = Clock::now();
  if (s->queue.size() >= kMaxQueued) return;  // a burst while a route is dialled
  s->queue.emplace_back(dst, std::string(payload));
  if (s->busy) return;
  s->busy = true;
  // One worker per session keeps its datagrams in order and dials each route once.
  asio::co_spawn(
      ex_,
      [&tunnel = tunnel_, ex = ex_, s, write = write_]() -> awaitable<void> {
        while (!s->queue.empty() && !s->closed) {
          auto [dst, payload] = std::move(s->queue.front());
          s->queue.pop_front();
          Metadata md = FlowMetadata(Network::kUdp, s->app, dst, tunnel.snapshot()->resolver.get());
          tunnel::Route picked = co_await tunnel.Pick(md);
          if (s->closed) break;
          if (!picked.leaf) continue;
          auto& route = s->routes[picked.leaf->name()];
          bool fresh = false;
          if (!route) {
            if (s->routes.size() > kMaxRoutesPerSession) {
              s->routes.erase(picked.leaf->name());
              continue;
            }
            auto dialed = co_await tunnel.ConnectUdp(md);
            if (s->closed) {
              if (dialed.conn) dialed.conn->Close();
              break;
            }
            if (!dialed.conn) {
              s->routes.erase(picked.leaf->name());
              continue;
            }
            auto r = std::make_shared<Route>();
            r->conn = std::move(dialed.conn);
            r->tracker = dialed.tracker;
            s->routes[picked.leaf->name()] = r;
            fresh = true;
          }
          auto r = s->routes[picked.leaf->name()];
          proto::SocksAddr to = AddrOf(md);
          r->shown[Key(to)] = dst;
          error_code ec;
          co_await r->conn->SendTo(payload, to, ec);
          if (!ec) r->tracker->AddUpload(payload.size());
          // Answers are read once the first datagram has opened the way out.
          if (fresh) asio::co_spawn(ex, Answers(s, r, picked.leaf->name(), write), asio::detached);
        }
        s->busy = false;
      },
      asio::detached);
}

void UdpSessions::Expire(Clock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second->last >= idle_ && !it->second->busy) {
      it->second->Close();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

void UdpSessions::Close() {
  closed_ = true;
  for (auto& [app, s] : sessions_) s->Close();
  sessions_.clear();
}

}  // namespace core::tun
