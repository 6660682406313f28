// An upstream HTTP proxy reached with CONNECT, optionally over TLS and with
// Basic authentication.
#include "core/proto/http.h"

#include "core/outbound/proxies.h"
#include "core/net/tls.h"

namespace core::outbound {
namespace {

namespace http = proto::http;

// Each DialTcp connects to the configured server, wraps the connection in TLS when "tls" is set,
// and sends CONNECT. It returns the stream only after a 2xx response head.
class HttpProxy : public Outbound {
 public:
  HttpProxy(const Json& entry, Env env)
      : Outbound(entry["name"].get<std::string>(), "Http"),
        server_(ServerOf(entry, name())),
        env_(std::move(env)) {
    std::string where = "proxy \"" + name() + "\"";
    user_ = config::GetString(entry, "username", where, false);
    pass_ = config::GetString(entry, "password", where, false);
    tls_ = config::GetBool(entry, "tls", where, false);
    // "skip-cert-verify" is inverted into verify_; sni_ defaults to the server host.
    verify_ = !config::GetBool(entry, "skip-cert-verify", where, false);
    sni_ = config::GetString(entry, "sni", where, false, server_.host);
    if (entry.contains("headers") && entry["headers"].is_object()) {
      for (auto& [k, v] : entry["headers"].items()) {
        // Only string values are kept, each as "Name: value\r\n". Entries with other value types
        // are skipped silently.
        if (v.is_string()) headers_ += k + ": " + v.get<std::string>() + "\r\n";
      }
    }
  }

  awaitable<DialResult> DialTcp(const Metadata& md) override {
    auto ex = co_await asio::this_coro::executor;
    error_code ec;
    auto tcp = co_await ConnectTcp(server_.host, server_.port, env_, ec);
    if (ec) co_return Fail("connect " + server_.host + ": " + ec.message());
    std::unique_ptr<Stream> stream = std::move(tcp);
    Stream* raw = stream.get();
    // The callback closes the raw TCP stream that TLS also wraps, so a stuck handshake or CONNECT
    // read fails as well.
    Deadline deadline(ex, env_.dial_timeout, [raw] { raw->Close(); });
    if (tls_) {
      auto tls = std::make_unique<TlsStream>(ex, std::move(stream), verify_);
      co_await tls->Handshake(sni_, ec);
      if (ec) co_return Fail("tls: " + ec.message());
      stream = std::move(tls);
    }
    std::string buf;
    std::string err = co_await Connect(*stream, md, buf);
    // A timeout replaces whatever error that close produced.
    if (deadline.expired()) err = "handshake timed out";
    if (!err.empty()) co_return Fail(err);
    // Bytes read past the response head already belong to the tunnel, so they are replayed first.
    if (!buf.empty()) stream = std::make_unique<PrefixedStream>(std::move(stream), std::move(buf));
    co_return DialResult{std::move(stream), ""};
  }

 private:
  DialResult Fail(const std::string& why) { return {nullptr, "http " + name() + ": " + why}; }

  awaitable<std::string> Connect(Stream& s, const Metadata& md, std::string& buf) {
    std::string authority = md.RemoteAddress();
    // Prefers the name: host example.com with port 443 gives "CONNECT example.com:443".
    if (!md.host.empty()) authority = JoinHostPort(md.host, md.dst_port);
    std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!user_.empty() || !pass_.empty()) {
      // Sent when either field is set: user "a" with an empty password encodes "a:".
      req += "Proxy-Authorization: Basic " + http::Base64(user_ + ":" + pass_) + "\r\n";
    }
    req += headers_ + "\r\n";
    error_code ec;
    co_await s.WriteAll(asio::buffer(req), ec);
    while (!ec) {
      http::ResponseHead head;
      auto st = http::ParseResponseHead(buf, head);
      if (st == proto::ParseStatus::kBad) co_return "bad response";
      if (st == proto::ParseStatus::kOk) {
        // Any non-2xx status, such as 407, fails with its status and reason.
        if (head.status / 100 != 2) {
          co_return "proxy answered " + std::to_string(head.status) + " " + head.reason;
        }
        buf.erase(0, head.consumed);
        co_return "";
      }
      // Reads at least one more byte until the head parses or the read fails.
      co_await ReadAtLeast(s, buf, buf.size() + 1, ec);
    }
    co_return "connect: " + ec.message();
  }

  proto::SocksAddr server_;
  Env env_;
  std::string user_, pass_, sni_, headers_;
  bool tls_ = false, verify_ = true;
};

}  // namespace

std::shared_ptr<Outbound> MakeHttp(const Json& entry, const Env& env) {
  return std::make_shared<HttpProxy>(entry, env);
}

}  // namespace core::outbound
