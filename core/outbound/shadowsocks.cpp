// Shadowsocks ("type: ss"): the AEAD ciphers and the 2022 editions. The
// target address travels as the first bytes of the encrypted stream (AEAD)
// or in the request header (2022); UDP packets are sealed one by one.
#include "core/proto/shadowsocks.h"

#include <ctime>
#include <vector>

#include "core/log/log.h"
#include "core/outbound/proxies.h"
#include "core/proto/shadowsocks2022.h"

namespace core::outbound {
namespace {

namespace ss = proto::ss;
using proto::ParseStatus;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Where a stream connects to: the node's server, through the node's Env.
struct ServerRef {
  std::string host;
  uint16_t port;
  Env env;  // a copy: the stream may outlive a reload of the node
};

// The encrypted stream to the server. Like a SOCKS client of a local
// Shadowsocks proxy expects, it is ready at once: the TCP connection opens on
// first use, and the request (address, or the 2022 header) goes out in the
// same write as the client's first bytes. A client that stays silent (a
// server-first protocol) gets the request sent alone after kFirstWriteWait.
// Chunks are decrypted in place in the reader's buffer and a chunk that fails
// its tag ends the stream before any of it is returned.
class SsStream : public Stream {
 public:
  static constexpr auto kFirstWriteWait = std::chrono::milliseconds(20);

  SsStream(asio::any_io_executor ex, ServerRef server, const ss::CipherInfo& info,
           const std::string& key, std::string node, std::shared_ptr<ss::SaltPool> salts,
           std::string address)
      : server_(std::move(server)),
        info_(info),
        enc_(info, key, ss::RandomBytes(info.salt_size)),
        reader_(info, key, info.is_2022() ? enc_.salt() : std::string()),
        node_(std::move(node)),
        salts_(std::move(salts)),
        address_(std::move(address)),
        event_(ex, asio::steady_timer::time_point::max()) {}

  awaitable<std::size_t> ReadSome(asio::mutable_buffer buf, error_code& ec) override {
    ec = co_await Connect();
    if (ec) co_return 0;
    if (!request_sent_) {
      co_await WaitEvent(kFirstWriteWait);
      if (!request_sent_) co_await Write({}, ec);
      if (ec) co_return 0;
    }
    while (true) {
      std::size_t n = 0;
      ParseStatus st = reader_.Take(static_cast<char*>(buf.data()), buf.size(), n);
      if (st == ParseStatus::kOk && !salt_checked_) st = CheckServerSalt();
      if (st == ParseStatus::kOk) co_return n;
      if (st == ParseStatus::kBad) {
        Fail(reader_.error(), ec);
        co_return 0;
      }
      char* space = reader_.space();
      std::size_t got = co_await inner_->ReadSome(asio::buffer(space, reader_.space_size()), ec);
      if (ec) {
        if (!answered_ && ec == asio::error::eof) {
          log::Warnf("shadowsocks {}: server closed without answering (wrong password or cipher?)",
                     node_);
        }
        co_return 0;
      }
      answered_ = true;
      reader_.Commit(got);
    }
  }

  awaitable<void> WriteAll(asio::const_buffer buf, error_code& ec) override {
    ec = co_await Connect();
    if (ec) co_return;
    co_await Write({static_cast<const char*>(buf.data()), buf.size()}, ec);
  }

  void ShutdownWrite() override {
    shutdown_pending_ = true;
    if (inner_ && request_sent_ && !writing_) inner_->ShutdownWrite();
  }

  void Close() override {
    closed_ = true;
    if (inner_) inner_->Close();
    event_.cancel();
  }

 private:
  // Connects once; a second caller waits for the first one's outcome.
  awaitable<error_code> Connect() {
    while (connecting_) co_await WaitEvent(std::chrono::hours(1));
    if (!inner_ && !closed_ && !connect_error_) {
      connecting_ = true;
      error_code ec;
      std::unique_ptr<TcpStream> tcp =
          co_await ConnectTcp(server_.host, server_.port, server_.env, ec);
      connecting_ = false;
      if (ec) {
        connect_error_ = ec;
        log::Warnf("shadowsocks {}: connect {}: {}", node_, server_.host, ec.message());
      } else if (closed_) {
        tcp->Close();
      } else {
        inner_ = std::move(tcp);
      }
      event_.cancel();
    }
    if (closed_) co_return asio::error::operation_aborted;
    co_return connect_error_;
  }

  // Sleeps until another operation signals progress, or `at_most` passes.
  awaitable<void> WaitEvent(std::chrono::steady_clock::duration at_most) {
    event_.expires_after(at_most);
    error_code ignored;
    co_await event_.async_wait(asio::redirect_error(use_awaitable, ignored));
  }

  // Encrypts and sends plain, preceded by the request the first time. One
  // write at a time: a write that finds another in flight waits for it.
  awaitable<void> Write(std::string_view plain, error_code& ec) {
    while (writing_ && !closed_) co_await WaitEvent(std::chrono::hours(1));
    if (closed_) {
      ec = asio::error::operation_aborted;
      co_return;
    }
    std::size_t at = 0;
    if (!request_sent_) {
      request_sent_ = true;
      head_.clear();
      if (info_.is_2022()) {
        // Random padding hides the request's length.
        std::size_t padding = 1 + static_cast<uint8_t>(ss::RandomBytes(1)[0]) * 899 / 255;
        enc_.EncodeRequestHeader(address_, padding, {}, Now(), head_);
      } else {
        enc_.Encode(address_, head_);
      }
      at = head_.size();
    }
    std::size_t need = at + enc_.MaxEncodedSize(plain.size());
    if (out_.size() < need) out_.resize(need);
    std::memcpy(out_.data(), head_.data(), at);
    std::size_t n = at + enc_.Encode(plain, out_.data() + at);
    writing_ = true;
    event_.cancel();  // a reader waiting for the request may go on
    co_await inner_->WriteAll(asio::buffer(out_.data(), n), ec);
    writing_ = false;
    event_.cancel();
    if (shutdown_pending_ && !ec) inner_->ShutdownWrite();
  }

  // A server salt equal to ours (AEAD) or seen before (2022) is a replay.
  ParseStatus CheckServerSalt() {
    salt_checked_ = true;
    if (reader_.salt() == enc_.salt()) return Bad("the server echoed our salt");
    if (info_.is_2022() && !salts_->Add(reader_.salt(), Now())) {
      return Bad("the server's salt was seen before (replay)");
    }
    return ParseStatus::kOk;
  }

  ParseStatus Bad(std::string why) {
    bad_reason_ = std::move(why);
    return ParseStatus::kBad;
  }

  void Fail(const std::string& reader_error, error_code& ec) {
    log::Warnf("shadowsocks {}: data from the server failed authentication ({}); closing", node_,
               bad_reason_.empty() ? reader_error : bad_reason_);
    inner_->Close();
    ec = asio::error::connection_aborted;
  }

  ServerRef server_;
  const ss::CipherInfo& info_;
  ss::Encoder enc_;
  ss::StreamReader reader_;
  std::string node_;
  std::shared_ptr<ss::SaltPool> salts_;
  std::string address_;  // SOCKS form of the target
  std::unique_ptr<TcpStream> inner_;
  error_code connect_error_;
  // Wakes whoever waits for the connection, the request or a write.
  asio::steady_timer event_;
  std::vector<char> out_;
  std::string head_, bad_reason_;
  bool connecting_ = false, closed_ = false, writing_ = false;
  bool request_sent_ = false, shutdown_pending_ = false;
  bool answered_ = false, salt_checked_ = false;
};

// UDP datagrams to one server socket; each implementation seals and opens.
class SsPacketsBase : public PacketConn {
 public:
  explicit SsPacketsBase(udp::socket socket) : socket_(std::move(socket)) {}

  awaitable<void> SendTo(std::string_view payload, const proto::SocksAddr& to,
                         error_code& ec) override {
    std::string packet = Seal(proto::socks5::EncodeAddr(to), payload);
    co_await socket_.async_send(asio::buffer(packet), asio::redirect_error(use_awaitable, ec));
  }

  awaitable<std::size_t> RecvFrom(asio::mutable_buffer buf, proto::SocksAddr& from,
                                  error_code& ec) override {
    while (true) {
      std::size_t n = co_await socket_.async_receive(asio::buffer(packet_),
                                                     asio::redirect_error(use_awaitable, ec));
      if (ec) co_return 0;
      std::size_t used = 0;
      std::string why = "no address";
      // Packets that fail their checks or carry no address are dropped.
      if (!Open({packet_.data(), n}, plain_, why) ||
          proto::socks5::ParseAddr(plain_, from, used) != ParseStatus::kOk) {
        log::Debugf("shadowsocks: dropped a UDP packet ({})", why);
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

 protected:
  virtual std::string Seal(std::string_view address, std::string_view payload) = 0;
  // Sets plain to the address and payload; false (with why) to drop it.
  virtual bool Open(std::string_view packet, std::string& plain, std::string& why) = 0;

 private:
  udp::socket socket_;  // connected to the server
  std::array<char, 65536> packet_;
  std::string plain_;
};

// AEAD: a fresh salt per packet.
class SsPackets : public SsPacketsBase {
 public:
  SsPackets(udp::socket socket, const ss::CipherInfo& info, std::string key)
      : SsPacketsBase(std::move(socket)), info_(info), key_(std::move(key)) {}

 protected:
  std::string Seal(std::string_view address, std::string_view payload) override {
    std::string plain(address);
    plain.append(payload);
    return ss::SealPacket(info_, key_, ss::RandomBytes(info_.salt_size), plain);
  }
  bool Open(std::string_view packet, std::string& plain, std::string& why) override {
    why = "failed authentication";
    return ss::OpenPacket(info_, key_, packet, plain);
  }

 private:
  const ss::CipherInfo& info_;
  std::string key_;
};

// 2022: one session per relay, packet ids checked against replays.
class Ss2022Packets : public SsPacketsBase {
 public:
  Ss2022Packets(udp::socket socket, const ss::CipherInfo& info, const std::string& psk)
      : SsPacketsBase(std::move(socket)), session_(info, psk) {}

 protected:
  std::string Seal(std::string_view address, std::string_view payload) override {
    return session_.Seal(address, payload, Now());
  }
  bool Open(std::string_view packet, std::string& plain, std::string& why) override {
    return session_.Open(packet, Now(), plain, why);
  }

 private:
  ss::UdpSession session_;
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
    key_ =
        info_->is_2022() ? PskOf(password, where) : ss::KeyFromPassword(password, info_->key_size);
    udp_ = config::GetBool(entry, "udp", where, false);
    if (!config::GetString(entry, "plugin", where, false).empty()) {
      throw config::ConfigError(where + ": plugin: not supported");
    }
  }

  bool SupportsUdp() const override { return udp_; }

  awaitable<DialResult> DialTcp(const Metadata& md) override {
    auto ex = co_await asio::this_coro::executor;
    co_return DialResult{
        std::make_unique<SsStream>(ex, ServerRef{server_.host, server_.port, env_}, *info_, key_,
                                   name(), salts_, proto::socks5::EncodeAddr(TargetOf(md))),
        ""};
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
    if (info_->is_2022()) {
      co_return PacketResult{std::make_unique<Ss2022Packets>(std::move(socket), *info_, key_), ""};
    }
    co_return PacketResult{std::make_unique<SsPackets>(std::move(socket), *info_, key_), ""};
  }

 private:
  // The 2022 editions take the key itself, base64-encoded, in "password".
  std::string PskOf(const std::string& password, const std::string& where) {
    if (password.find(':') != std::string::npos) {
      throw config::ConfigError(where + ": password: multi-user (identity) keys are not supported");
    }
    auto psk = ss::ParsePsk(password, info_->key_size);
    if (!psk) {
      throw config::ConfigError(where + ": password: must be the base64 of a " +
                                std::to_string(info_->key_size) + "-byte key for " + info_->name);
    }
    return *psk;
  }

  proto::SocksAddr server_;
  Env env_;
  const ss::CipherInfo* info_ = nullptr;
  std::string key_;
  bool udp_ = false;
  std::shared_ptr<ss::SaltPool> salts_ = std::make_shared<ss::SaltPool>();
};

}  // namespace

std::shared_ptr<Outbound> MakeShadowsocks(const Json& entry, const Env& env) {
  return std::make_shared<Shadowsocks>(entry, env);
}

}  // namespace core::outbound
