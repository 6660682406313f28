// Shadowsocks AEAD ("type: ss"): the target address travels as the first
// bytes of the encrypted stream; UDP packets are sealed one by one.
#include "core/proto/shadowsocks.h"

#include "core/log/log.h"
#include "core/outbound/proxies.h"

namespace core::outbound {
namespace {

namespace ss = proto::ss;
using proto::ParseStatus;

// The encrypted stream to the server. Plaintext goes in and comes out; a
// chunk that fails its tag ends the stream before any of it is returned.
class SsStream : public Stream {
 public:
  SsStream(std::unique_ptr<Stream> inner, const ss::CipherInfo& info, const std::string& key,
           std::string node)
      : inner_(std::move(inner)),
        enc_(info, key, ss::RandomBytes(info.salt_size)),
        dec_(info, key),
        node_(std::move(node)) {}

  awaitable<std::size_t> ReadSome(asio::mutable_buffer buf, error_code& ec) override {
    while (plain_offset_ == plain_.size()) {
      plain_.clear();
      plain_offset_ = 0;
      std::size_t n = co_await inner_->ReadSome(asio::buffer(cipher_), ec);
      if (ec) {
        if (!answered_ && ec == asio::error::eof) {
          log::Warnf("shadowsocks {}: server closed without answering (wrong password or cipher?)",
                     node_);
        }
        co_return 0;
      }
      answered_ = true;
      // A server that echoes our own salt back is replaying our traffic.
      if (dec_.Decode({cipher_.data(), n}, plain_) == ParseStatus::kBad ||
          (!dec_.salt().empty() && dec_.salt() == enc_.salt())) {
        log::Warnf("shadowsocks {}: data from the server failed authentication; closing", node_);
        inner_->Close();
        plain_.clear();
        ec = asio::error::connection_aborted;
        co_return 0;
      }
    }
    std::size_t n = std::min(buf.size(), plain_.size() - plain_offset_);
    std::memcpy(buf.data(), plain_.data() + plain_offset_, n);
    plain_offset_ += n;
    co_return n;
  }

  awaitable<void> WriteAll(asio::const_buffer buf, error_code& ec) override {
    out_.clear();
    enc_.Encode({static_cast<const char*>(buf.data()), buf.size()}, out_);
    co_await inner_->WriteAll(asio::buffer(out_), ec);
  }

  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<Stream> inner_;
  ss::Encoder enc_;
  ss::Decoder dec_;
  std::string node_;
  std::array<char, 32768> cipher_;
  std::string plain_, out_;
  std::size_t plain_offset_ = 0;
  bool answered_ = false;
};

class SsPackets : public PacketConn {
 public:
  SsPackets(udp::socket socket, const ss::CipherInfo& info, std::string key)
      : socket_(std::move(socket)), info_(info), key_(std::move(key)) {}

  awaitable<void> SendTo(std::string_view payload, const proto::SocksAddr& to,
                         error_code& ec) override {
    std::string plain = proto::socks5::EncodeAddr(to);
    plain.append(payload);
    std::string packet = ss::SealPacket(info_, key_, ss::RandomBytes(info_.salt_size), plain);
    co_await socket_.async_send(asio::buffer(packet), asio::redirect_error(use_awaitable, ec));
  }

  awaitable<std::size_t> RecvFrom(asio::mutable_buffer buf, proto::SocksAddr& from,
                                  error_code& ec) override {
    while (true) {
      std::size_t n = co_await socket_.async_receive(asio::buffer(packet_),
                                                     asio::redirect_error(use_awaitable, ec));
      if (ec) co_return 0;
      std::size_t used = 0;
      // Packets that fail their tag or carry no address are dropped.
      if (!ss::OpenPacket(info_, key_, {packet_.data(), n}, plain_) ||
          proto::socks5::ParseAddr(plain_, from, used) != ParseStatus::kOk) {
        log::Debugf("shadowsocks: dropped an unauthenticated UDP packet");
        continue;
      }
      std::size_t len = std::min(plain_.size() - used, buf.size());
      std::memcpy(buf.data(), plain_.data() + used, len);
      co_return len;
    }
  }

  void Close() override {
    error_code ec;
    socket_.close(ec);
  }

 private:
  udp::socket socket_;  // connected to the server
  const ss::CipherInfo& info_;
  std::string key_;
  std::array<char, 65536> packet_;
  std::string plain_;
};

class Shadowsocks : public Outbound {
 public:
  Shadowsocks(const Json& entry, Env env)
      : Outbound(entry["name"].get<std::string>(), "Shadowsocks"),
        server_(ServerOf(entry, name())),
        env_(std::move(env)) {
    std::string where = "proxy \"" + name() + "\"";
    std::string cipher = config::GetString(entry, "cipher", where, true);
    info_ = ss::FindCipher(cipher);
    if (!info_) throw config::ConfigError(where + ": cipher \"" + cipher + "\" is not supported");
    std::string password = config::GetString(entry, "password", where, true);
    key_ = ss::KeyFromPassword(password, info_->key_size);
    udp_ = config::GetBool(entry, "udp", where, false);
    if (!config::GetString(entry, "plugin", where, false).empty()) {
      throw config::ConfigError(where + ": plugin: not supported");
    }
  }

  bool SupportsUdp() const override { return udp_; }

  awaitable<DialResult> DialTcp(const Metadata& md) override {
    error_code ec;
    auto tcp = co_await ConnectTcp(server_.host, server_.port, env_, ec);
    if (ec) {
      co_return DialResult{
          nullptr, "shadowsocks " + name() + ": connect " + server_.host + ": " + ec.message()};
    }
    auto stream = std::make_unique<SsStream>(std::move(tcp), *info_, key_, name());
    std::string head = proto::socks5::EncodeAddr(TargetOf(md));
    co_await stream->WriteAll(asio::buffer(head), ec);
    if (ec) co_return DialResult{nullptr, "shadowsocks " + name() + ": " + ec.message()};
    co_return DialResult{std::move(stream), ""};
  }

  awaitable<PacketResult> DialUdp(const Metadata&) override {
    if (!udp_) co_return PacketResult{nullptr, "proxy " + name() + " has udp off"};
    error_code ec;
    auto addrs = co_await env_.resolver->Resolve(server_.host, ec);
    if (ec) co_return PacketResult{nullptr, "shadowsocks " + name() + ": " + ec.message()};
    udp::socket socket(co_await asio::this_coro::executor);
    socket.open(addrs.front().is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec) ec = net::BindOutbound(socket, env_.interface_name);
    if (!ec) socket.connect(udp::endpoint(addrs.front(), server_.port), ec);
    if (ec) co_return PacketResult{nullptr, "shadowsocks " + name() + ": " + ec.message()};
    co_return PacketResult{std::make_unique<SsPackets>(std::move(socket), *info_, key_), ""};
  }

 private:
  proto::SocksAddr server_;
  Env env_;
  const ss::CipherInfo* info_ = nullptr;
  std::string key_;
  bool udp_ = false;
};

}  // namespace

std::shared_ptr<Outbound> MakeShadowsocks(const Json& entry, const Env& env) {
  return std::make_shared<Shadowsocks>(entry, env);
}

}  // namespace core::outbound
