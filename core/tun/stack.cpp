/*
 * Moves packets between the TUN descriptor and the core. ReadLoop waits until the device is
 * readable, and Drain reads up to kBurst packets into HandlePacket. That function passes UDP to
 * the sessions and rewrites TCP through the NAT table, so an app's flow reaches the listener bound
 * to the device address and the listener's replies go back to the app. AcceptLoop spawns ServeFlow
 * for each accepted socket, which finds the original destination by the far-side port and then
 * answers DNS itself or relays through the tunnel. Stop resets the flows in flows_ (which
 * ServeFlow keeps up to date) and drains those resets onto the device before clearing the NAT
 * table.
 */
#include "core/tun/stack.h"

#include <unistd.h>

#include "core/log/log.h"
#include "core/tun/addresses.h"

namespace core::tun {
namespace {

constexpr std::size_t kBurst = 256;  // packets per wake-up before others get a turn
constexpr std::size_t kMaxDnsMessage = 65535;

// DNS over TCP (RFC 1035 4.2.2): two-byte length, then the message.
awaitable<void> ServeDnsTcp(Stream& stream, std::shared_ptr<dns::Resolver> resolver) {
  auto ex = co_await asio::this_coro::executor;
  std::string buf;
  error_code ec;
  while (true) {
    Deadline idle(ex, std::chrono::seconds(10), [&stream] { stream.Close(); });
    co_await ReadAtLeast(stream, buf, 2, ec);
    if (ec) co_return;
    // The length is big-endian: bytes 0x01 0x02 give 258, so the loop waits for 260 bytes.
    std::size_t len = static_cast<uint8_t>(buf[0]) << 8 | static_cast<uint8_t>(buf[1]);
    co_await ReadAtLeast(stream, buf, 2 + len, ec);
    if (ec) co_return;
    std::string answer = co_await resolver->Exchange(std::string_view(buf).substr(2, len));
    // Only the consumed frame is erased, so the bytes of a pipelined next query stay in buf for
    // the next pass.
    buf.erase(0, 2 + len);
    // A two-byte length cannot frame more than 65535 bytes, so an oversized answer ends the
    // connection.
    if (answer.size() > kMaxDnsMessage) co_return;
    std::string out{static_cast<char>(answer.size() >> 8), static_cast<char>(answer.size())};
    out += answer;
    co_await stream.WriteAll(asio::buffer(out), ec);
    if (ec) co_return;
  }
}

}  // namespace

Stack::Stack(asio::any_io_executor ex, tunnel::Tunnel& tunnel, int fd, Settings settings)
    : ex_(ex),
      tunnel_(tunnel),
      settings_(std::move(settings)),
      device_(ex, fd),
      listener4_(ex),
      listener6_(ex),
      udp_(
          ex, tunnel,
          [this](std::string_view p) {
            // UDP replies built by the sessions are written straight onto the device.
            Write({reinterpret_cast<const uint8_t*>(p.data()), p.size()});
          },
          settings_.dns_hijack),
      buf_(65536) {}

// Stop runs first so that the flow resets can still be drained onto the open device.
Stack::~Stack() {
  Stop();
  CloseDevice();
}

// Binds port 0 so the kernel chooses a port. The chosen port goes into port4_ or port6_, which
// HandleTcp uses as the translation target. Any asio error becomes the returned message.
std::string Stack::Listen(bool ipv6) {
  try {
    for (auto [acceptor, ip, port] :
         {std::tuple{&listener4_, kDevice4, &port4_}, std::tuple{&listener6_, kDevice6, &port6_}}) {
      if (ip.is_v6() && !ipv6) continue;
      tcp::endpoint ep(ip, 0);
      acceptor->open(ep.protocol());
      acceptor->bind(ep);
      acceptor->listen(asio::socket_base::max_listen_connections);
      *port = acceptor->local_endpoint().port();
    }
  } catch (const boost::system::system_error& e) {
    return std::string("listen on the device: ") + e.code().message();
  }
  return "";
}

void Stack::Run() {
  // Each coroutine holds a shared_ptr to the Stack, so the Stack outlives every loop it starts.
  // Only listeners that Listen opened get an accept loop.
  auto self = shared_from_this();
  asio::co_spawn(
      ex_, [self]() { return self->ReadLoop(); }, asio::detached);
  if (listener4_.is_open())
    asio::co_spawn(
        ex_, [self]() { return self->AcceptLoop(self->listener4_); }, asio::detached);
  if (listener6_.is_open())
    asio::co_spawn(
        ex_, [self]() { return self->AcceptLoop(self->listener6_); }, asio::detached);
}

void Stack::Stop() {
  // Both the destructor and Tun::Stop call this, so a second call does nothing.
  if (stopped_) return;
  stopped_ = true;
  error_code ec;
  listener4_.close(ec);
  listener6_.close(ec);
  udp_.Close();
  // Reset, not closed: a FIN would wait behind data the app has not read yet,
  // and the device is about to go.
  auto flows = flows_;
  for (TcpStream* s : flows) {
    // Linger on with a zero timeout makes close send an RST instead of a FIN.
    s->socket().set_option(asio::socket_base::linger(true, 0), ec);
    s->Close();
  }
  // The kernel has queued the resets on the device: pass them on to the apps.
  if (device_.is_open()) Drain(kBurst);
  // Cleared only after the drain, because translating the drained resets needs these entries.
  nat_.Clear();
}

void Stack::CloseDevice() {
  error_code ec;
  device_.close(ec);
}

void Stack::Expire(std::chrono::steady_clock::time_point now) {
  nat_.Expire(now);
  udp_.Expire(now);
}

std::size_t Stack::Drain(std::size_t max) {
  std::size_t handled = 0;
  for (; handled < max; ++handled) {
    ssize_t n = ::read(device_.native_handle(), buf_.data(), buf_.size());
    // The batch stops at the first read that returns no packet.
    if (n <= 0) break;
    HandlePacket({buf_.data(), static_cast<std::size_t>(n)});
  }
  return handled;
}

awaitable<void> Stack::ReadLoop() {
  while (!stopped_) {
    error_code ec;
    co_await device_.async_wait(asio::posix::stream_descriptor::wait_read,
                                asio::redirect_error(use_awaitable, ec));
    if (ec || stopped_) co_return;
    // After at most kBurst packets the loop waits again, which gives other work on the executor a
    // turn.
    Drain(kBurst);
  }
}

void Stack::Write(std::span<const uint8_t> packet) {
  if (!device_.is_open()) return;
  // A full device queue drops the packet, as a congested link would.
  [[maybe_unused]] ssize_t n = ::write(device_.native_handle(), packet.data(), packet.size());
}

void Stack::HandlePacket(std::span<uint8_t> packet) {
  PacketInfo info;
  if (Parse(packet, info) != ParseResult::kOk) return;
  // Drops any bytes past the length the parser found, for example padding after the IP packet.
  packet = packet.first(info.length);
  if (info.protocol == kProtoTcp) {
    HandleTcp(packet, info);
  } else if (info.protocol == kProtoUdp) {
    // UDP addressed into the device networks is dropped, as is all UDP after Stop.
    if (stopped_ || InDeviceNetwork(info.dst.ip)) return;
    auto payload = packet.subspan(info.payload_offset);
    udp_.Handle(info.src, info.dst,
                {reinterpret_cast<const char*>(payload.data()), payload.size()});
  }
  // ICMP and other protocols are not carried.
}

void Stack::HandleTcp(std::span<uint8_t> packet, PacketInfo& info) {
  const bool v4 = info.version == 4;
  const auto& device = v4 ? kDevice4 : kDevice6;
  const auto& remote = v4 ? kRemote4 : kRemote6;
  const uint16_t listen_port = v4 ? port4_ : port6_;
  // With no listener for this IP version, TCP of that version is dropped.
  if (listen_port == 0) return;
  auto now = std::chrono::steady_clock::now();
  // For example, app A:40000 to server S:443 is rewritten as kRemote:P to kDevice:listen_port,
  // where P comes from the NAT table. The listener's reply, kDevice:listen_port to kRemote:P, is
  // matched here and rewritten as S:443 to A:40000.
  if (info.src.ip == device && info.src.port == listen_port && info.dst.ip == remote) {
    // The listener's side of a flow, back to the app.
    auto flow = nat_.Incoming(info.dst.port, info.tcp_flags, now);
    if (!flow) return;
    Rewrite(packet, info, flow->dst, flow->app);
  } else {
    // No new translations are made after Stop or for destinations inside the device networks.
    if (stopped_ || InDeviceNetwork(info.dst.ip)) return;
    auto port = nat_.Outgoing(info.src, info.dst, info.tcp_flags, now);
    if (!port) return;
    Rewrite(packet, info, {remote, *port}, {device, listen_port});
  }
  Write(packet);
}

awaitable<void> Stack::AcceptLoop(tcp::acceptor& acceptor) {
  auto self = shared_from_this();
  while (!stopped_) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    // Closing the acceptor ends the loop. Other accept errors are logged and retried after 100 ms
    // so that a repeating error does not spin.
    if (stopped_ || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      log::Warnf("tun: accept: {}", ec.message());
      asio::steady_timer t(ex_, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    asio::co_spawn(
        ex_,
        [self, s = std::move(socket)]() mutable -> awaitable<void> {
          try {
            co_await self->ServeFlow(std::move(s));
          } catch (const std::exception& e) {
            log::Errorf("tun: flow failed: {}", e.what());
          }
        },
        asio::detached);
  }
}

awaitable<void> Stack::ServeFlow(tcp::socket socket) {
  error_code ec;
  auto peer = socket.remote_endpoint(ec);
  std::optional<NatTable::Flow> flow;
  // Only translated flows come from the far address; anything else that
  // found the listener is not an app's flow.
  if (!ec && (peer.address() == kRemote4 || peer.address() == kRemote6))
    flow = nat_.Find(peer.port());
  if (!flow) co_return;
  auto resolver = tunnel_.snapshot()->resolver;
  Metadata md = FlowMetadata(Network::kTcp, flow->app, flow->dst, resolver.get());
  auto client = std::make_unique<TcpStream>(std::move(socket));
  TcpStream* raw = client.get();
  flows_.insert(raw);
  // Declared after client, so it is destroyed first: the stream leaves flows_ on every exit path,
  // exceptions included, before the stream is freed.
  struct Forget {
    Stack* stack;
    TcpStream* stream;
    ~Forget() { stack->flows_.erase(stream); }
  } forget{this, raw};
  // TCP DNS is served locally only when a resolver exists. Otherwise the flow goes through the
  // tunnel like any other.
  if (Hijacks(settings_.dns_hijack, true, flow->dst) && resolver) {
    co_await ServeDnsTcp(*client, resolver);
    co_return;
  }
  auto conn = co_await tunnel_.Connect(md);
  if (!conn.upstream) {
    // Refuse the app's connection the way an unreachable server would.
    client->socket().set_option(asio::socket_base::linger(true, 0), ec);
    client->Close();
    co_return;
  }
  // If Stop ran while Connect was pending, the flow ends here instead of relaying.
  if (stopped_) co_return;
  co_await tunnel_.Relay(*client, conn);
}

}  // namespace core::tun
