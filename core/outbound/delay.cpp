// Delay tests: an HTTP(S) request through an outbound, timed.
#include <chrono>

#include "core/outbound/proxies.h"
#include "core/net/tls.h"
#include "core/proto/http.h"

namespace core::outbound {
namespace {

namespace http = proto::http;
using Clock = std::chrono::steady_clock;

struct Url {
  bool tls = false;
  proto::SocksAddr addr;
  std::string path;
};

std::optional<Url> ParseUrl(const std::string& url) {
  Url out;
  out.tls = url.rfind("https://", 0) == 0;
  std::string rest = out.tls ? "http://" + url.substr(8) : url;
  auto target = http::ParseAbsoluteTarget(rest);
  if (!target) return std::nullopt;
  out.addr = target->addr;
  out.path = target->path;
  // The parser defaults to port 80; https without an explicit port means 443.
  std::string authority = rest.substr(7, rest.find_first_of("/?", 7) - 7);
  std::size_t colon = authority.rfind(':');
  std::size_t bracket = authority.rfind(']');
  bool explicit_port =
      colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  if (out.tls && !explicit_port) out.addr.port = 443;
  return out;
}

// Shared by the probe and the waiting caller, so either may finish first.
struct ProbeState {
  explicit ProbeState(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  Stream* stream = nullptr;  // valid while the probe runs
  bool done = false;         // the probe ended or the caller gave up
  int delay = 0;
};

// Ends the caller's wait whichever way the probe leaves.
struct WakeCaller {
  std::shared_ptr<ProbeState> state;
  ~WakeCaller() {
    state->stream = nullptr;
    state->done = true;
    state->timer.cancel();
  }
};

awaitable<bool> RoundTrip(Stream& s, const Url& url, std::string& buf) {
  std::string req = "GET " + url.path + " HTTP/1.1\r\nHost: " + url.addr.host +
                    "\r\nUser-Agent: clash\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n";
  error_code ec;
  co_await s.WriteAll(asio::buffer(req), ec);
  while (!ec) {
    http::ResponseHead head;
    auto st = http::ParseResponseHead(buf, head);
    if (st == proto::ParseStatus::kBad) co_return false;
    if (st == proto::ParseStatus::kOk) {
      buf.erase(0, head.consumed);
      // Skip the body so a second request can follow on this connection.
      auto framer = http::BodyFramer::ForResponse(head, "GET");
      if (!framer || framer->until_close()) co_return true;
      while (true) {
        buf.erase(0, framer->Feed(buf));
        if (framer->done() || framer->bad()) break;
        co_await ReadAtLeast(s, buf, 1, ec);
        if (ec) break;
      }
      co_return true;
    }
    co_await ReadAtLeast(s, buf, buf.size() + 1, ec);
  }
  co_return false;
}

awaitable<void> Probe(std::shared_ptr<Outbound> out, Url url, bool unified,
                      std::shared_ptr<ProbeState> state) {
  auto ex = co_await asio::this_coro::executor;
  if (state->done) co_return;
  WakeCaller wake{state};
  auto start = Clock::now();
  Metadata md;
  md.type = InboundType::kInner;
  md.host = url.addr.is_domain ? url.addr.host : "";
  if (!url.addr.is_domain) md.dst_ip = ParseIp(url.addr.host);
  md.dst_port = url.addr.port;
  auto dialed = co_await out->DialTcp(md);
  if (!dialed.stream || state->done) co_return;
  std::unique_ptr<Stream> stream = std::move(dialed.stream);
  if (url.tls) {
    // The probe only times an answer; it sends nothing secret, so any certificate will do.
    auto tls = std::make_unique<TlsStream>(ex, std::move(stream), false);
    error_code ec;
    state->stream = tls.get();
    co_await tls->Handshake(url.addr.host, ec);
    state->stream = nullptr;
    if (ec || state->done) co_return;
    stream = std::move(tls);
  }
  state->stream = stream.get();
  std::string buf;
  bool ok = co_await RoundTrip(*stream, url, buf);
  if (ok && unified && !state->done) {
    start = Clock::now();
    ok = co_await RoundTrip(*stream, url, buf);
  }
  state->stream = nullptr;
  stream->Close();
  if (!ok || state->done) co_return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  state->delay = std::max<int>(1, static_cast<int>(ms));
}

}  // namespace

awaitable<int> MeasureDelay(std::shared_ptr<Outbound> out, const std::string& url_text,
                            std::chrono::milliseconds timeout, bool unified) {
  auto url = ParseUrl(url_text);
  if (!url) co_return 0;
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<ProbeState>(ex);
  state->timer.expires_after(timeout);
  asio::co_spawn(ex, Probe(out, *url, unified, state), asio::detached);
  error_code ec;
  co_await state->timer.async_wait(asio::redirect_error(use_awaitable, ec));
  if (!state->done) {
    state->done = true;  // too late: the probe stops at its next step
    if (state->stream) state->stream->Close();
  }
  co_return state->delay;
}

}  // namespace core::outbound
