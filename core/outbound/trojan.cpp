// Trojan ("type: trojan"): TLS to the server, then the password hash and
// the destination; UDP travels as length-prefixed records on a TLS stream.
#include "core/proto/trojan.h"

#include "core/log/log.h"
#include "core/outbound/proxies.h"
#include "core/net/tls.h"

namespace core::outbound {
namespace {

namespace trojan = proto::trojan;
using proto::ParseStatus;

// UDP datagrams as records on one stream. Bytes accumulate in buf_, and ParseUdp yields one record
// at a time, with the payload pointing into buf_.
class TrojanPackets : public PacketConn {
 public:
  explicit TrojanPackets(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

  awaitable<void> SendTo(std::string_view payload, const proto::SocksAddr& to,
                         error_code& ec) override {
    // Payloads over 65535 bytes fail with message_size before anything is written.
    if (payload.size() > 0xFFFF) {
      ec = asio::error::message_size;
      co_return;
    }
    std::string record = trojan::EncodeUdp(to, payload);
    co_await stream_->WriteAll(asio::buffer(record), ec);
  }

  awaitable<std::size_t> RecvFrom(asio::mutable_buffer buf, proto::SocksAddr& from,
                                  error_code& ec) override {
    // Drops the record returned by the previous call. On the first call consumed_ is 0, so nothing
    // is erased.
    buf_.erase(0, consumed_);
    consumed_ = 0;
    while (true) {
      std::string_view payload;
      ParseStatus st = trojan::ParseUdp(buf_, from, payload, consumed_);
      if (st == ParseStatus::kOk) {
        // A payload larger than buf is cut, and its tail is lost.
        std::size_t n = std::min(payload.size(), buf.size());
        std::memcpy(buf.data(), payload.data(), n);
        co_return n;
      }
      if (st == ParseStatus::kBad) {
        // A malformed record fails the call with invalid_argument and closes the stream.
        ec = asio::error::invalid_argument;
        stream_->Close();
        co_return 0;
      }
      // Grows buf_ by at least one byte before parsing again.
      co_await ReadAtLeast(*stream_, buf_, buf_.size() + 1, ec);
      if (ec) co_return 0;
    }
  }

  void Close() override { stream_->Close(); }

 private:
  std::unique_ptr<Stream> stream_;
  std::string buf_;
  std::size_t consumed_ = 0;  // bytes of buf_ already returned
};

// Each dial opens a new TCP and TLS connection to the server and sends the request header on it.
// The password is kept only as its hash.
class Trojan : public Outbound {
 public:
  Trojan(const Json& entry, Env env)
      : Outbound(entry["name"].get<std::string>(), "Trojan"),
        server_(ServerOf(entry, name())),
        env_(std::move(env)) {
    std::string where = "proxy \"" + name() + "\"";
    hash_ = trojan::PasswordHash(config::GetString(entry, "password", where, true));
    sni_ = config::GetString(entry, "sni", where, false);
    // SNI falls back to the server host.
    if (sni_.empty()) sni_ = server_.host;
    // verify_ is the inverse of "skip-cert-verify", so certificates are checked unless that option
    // is true.
    verify_ = !config::GetBool(entry, "skip-cert-verify", where, false);
    udp_ = config::GetBool(entry, "udp", where, false);
    // "alpn" is optional, but when present it must be a list of strings.
    if (entry.contains("alpn")) {
      if (!entry["alpn"].is_array()) throw config::ConfigError(where + ": alpn: must be a list");
      for (const auto& a : entry["alpn"]) {
        if (!a.is_string()) throw config::ConfigError(where + ": alpn: must be a list of text");
        alpn_.push_back(a.get<std::string>());
      }
    }
  }

  bool SupportsUdp() const override { return udp_; }

  awaitable<DialResult> DialTcp(const Metadata& md) override {
    co_return co_await Open(trojan::kCmdConnect, TargetOf(md));
  }

  awaitable<PacketResult> DialUdp(const Metadata& md) override {
    if (!udp_) co_return PacketResult{nullptr, "proxy " + name() + " has udp off"};
    // Each UDP dial is its own TLS connection, opened with the UDP command and the target from md.
    auto dialed = co_await Open(trojan::kCmdUdpAssociate, TargetOf(md));
    if (!dialed.stream) co_return PacketResult{nullptr, dialed.error};
    co_return PacketResult{std::make_unique<TrojanPackets>(std::move(dialed.stream)), ""};
  }

 private:
  // Runs the TCP connect, then the TLS handshake under env_.dial_timeout, then writes the hash,
  // command and target in one write. No reply is read, so the stream is returned ready for data at
  // once.
  awaitable<DialResult> Open(uint8_t cmd, const proto::SocksAddr& target) {
    error_code ec;
    auto tcp = co_await ConnectTcp(server_.host, server_.port, env_, ec);
    if (ec) co_return Fail("connect " + server_.host + ": " + ec.message());
    auto ex = co_await asio::this_coro::executor;
    auto tls = std::make_unique<TlsStream>(ex, std::move(tcp), verify_);
    tls->SetAlpn(alpn_);
    TlsStream* raw = tls.get();
    {
      // The enclosing block ends the deadline right after the handshake, so it cannot close the
      // stream during later writes.
      Deadline deadline(ex, env_.dial_timeout, [raw] { raw->Close(); });
      co_await tls->Handshake(sni_, ec);
      // A timeout closes the stream mid-handshake, and the resulting error is replaced with
      // timed_out.
      if (deadline.expired()) ec = asio::error::timed_out;
    }
    if (ec) co_return Fail("TLS handshake: " + ec.message());
    std::string head = trojan::EncodeRequest(hash_, cmd, target);
    co_await tls->WriteAll(asio::buffer(head), ec);
    if (ec) co_return Fail(ec.message());
    co_return DialResult{std::move(tls), ""};
  }

  // Logs the failure and returns it with the proxy name prefixed.
  DialResult Fail(const std::string& why) {
    log::Warnf("trojan {}: {}", name(), why);
    return DialResult{nullptr, "trojan " + name() + ": " + why};
  }

  proto::SocksAddr server_;
  Env env_;
  std::string hash_, sni_;
  std::vector<std::string> alpn_;
  bool verify_ = true, udp_ = false;
};

}  // namespace

std::shared_ptr<Outbound> MakeTrojan(const Json& entry, const Env& env) {
  return std::make_shared<Trojan>(entry, env);
}

}  // namespace core::outbound
