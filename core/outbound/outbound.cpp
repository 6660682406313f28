/*
 * Implements the base Outbound: a default DialUdp that refuses, a mutex-guarded delay history, and
 * the helpers proxies use to connect over TCP.
 */
#include "core/outbound/outbound.h"

#include "core/config/config.h"
#include "core/log/log.h"
#include "core/net/dial.h"

namespace core::outbound {
awaitable<PacketResult> Outbound::DialUdp(const Metadata&) {
  co_return PacketResult{nullptr, "proxy " + name_ + " does not support UDP"};
}

void Outbound::RecordDelay(int delay_ms) {
  std::lock_guard lock(mu_);
  history_.push_back({core::log::NowRfc3339(), delay_ms});
  // Keeps the newest 10; an eleventh record drops the oldest.
  if (history_.size() > 10) history_.pop_front();
  // A delay of 0 or less marks the outbound as not alive.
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
  // With neither host nor dst_ip set, the host is an empty string.
  return {md.dst_ip ? md.dst_ip->to_string() : "", false, md.dst_port};
}

awaitable<std::unique_ptr<TcpStream>> ConnectTcp(const std::string& host, uint16_t port,
                                                 const Env& env, error_code& ec) {
  auto addrs = co_await env.resolver->Resolve(host, ec);
  if (ec) co_return nullptr;
  auto stream = co_await net::DialFirst(addrs, port, env.interface_name, env.dial_timeout, ec);
  co_return stream;
}

awaitable<std::unique_ptr<TcpStream>> ConnectTcp(const Metadata& md, const Env& env,
                                                 error_code& ec) {
  // When both are set, dst_ip wins over host.
  std::string host = md.dst_ip ? md.dst_ip->to_string() : md.host;
  co_return co_await ConnectTcp(host, md.dst_port, env, ec);
}

}  // namespace core::outbound
