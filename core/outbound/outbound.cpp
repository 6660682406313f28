#include "core/outbound/outbound.h"

#include "core/config/config.h"
#include "core/log/log.h"

namespace core::outbound {
awaitable<PacketResult> Outbound::DialUdp(const Metadata&) {
  co_return PacketResult{nullptr, "proxy " + name_ + " does not support UDP"};
}

void Outbound::RecordDelay(int delay_ms) {
  std::lock_guard lock(mu_);
  history_.push_back({core::log::NowRfc3339(), delay_ms});
  if (history_.size() > 10) history_.pop_front();
  alive_ = delay_ms > 0;
}

std::vector<DelayRecord> Outbound::History() const {
  std::lock_guard lock(mu_);
  return {history_.begin(), history_.end()};
}

int Outbound::LastDelay() const {
  std::lock_guard lock(mu_);
  return history_.empty() ? 0 : history_.back().delay;
}

bool Outbound::Alive() const {
  std::lock_guard lock(mu_);
  return alive_;
}

proto::SocksAddr TargetOf(const Metadata& md) {
  if (!md.host.empty()) return {md.host, true, md.dst_port};
  return {md.dst_ip ? md.dst_ip->to_string() : "", false, md.dst_port};
}

awaitable<std::unique_ptr<TcpStream>> ConnectTcp(const std::string& host, uint16_t port,
                                                 const Env& env, error_code& ec) {
  auto ex = co_await asio::this_coro::executor;
  auto addrs = co_await env.resolver->Resolve(host, ec);
  if (ec) co_return nullptr;
  for (const auto& addr : addrs) {
    tcp::socket socket(ex);
    socket.open(addr.is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (ec) continue;
    ec = net::BindOutbound(socket, env.interface_name);
    if (ec) co_return nullptr;
    // The deadline closes the socket, which ends the pending connect.
    Deadline deadline(ex, env.dial_timeout, [&socket] {
      error_code ignored;
      socket.close(ignored);
    });
    co_await socket.async_connect(tcp::endpoint(addr, port),
                                  asio::redirect_error(use_awaitable, ec));
    if (deadline.expired()) ec = asio::error::timed_out;
    if (!ec) co_return std::make_unique<TcpStream>(std::move(socket));
  }
  co_return nullptr;
}

awaitable<std::unique_ptr<TcpStream>> ConnectTcp(const Metadata& md, const Env& env,
                                                 error_code& ec) {
  std::string host = md.dst_ip ? md.dst_ip->to_string() : md.host;
  co_return co_await ConnectTcp(host, md.dst_port, env, ec);
}

}  // namespace core::outbound
