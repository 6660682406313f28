// HTTP proxy sessions: CONNECT tunnels, and absolute-form requests forwarded
// one exchange at a time so a kept-alive client connection can reach several
// origins in turn.
#include <strings.h>

#include "core/inbound/sessions.h"
#include "core/log/log.h"
#include "core/proto/http.h"

namespace core::inbound {
namespace {

using proto::ParseStatus;
namespace http = proto::http;

awaitable<void> Reply(Client& c, int status, std::string_view reason) {
  error_code ec;
  co_await c.stream->WriteAll(asio::buffer(http::EncodeSimpleResponse(status, reason)), ec);
}

// Copies one body from `from` (with `pending` bytes already read) to `to`.
// What follows the body stays in `pending`. False on a broken body or stream.
awaitable<bool> CopyBody(http::BodyFramer framer, Stream& from, std::string& pending, Stream& to,
                         stats::Tracker& tracker, bool upload) {
  error_code ec;
  std::string chunk;
  while (true) {
    // Feed() answers how many leading bytes of pending belong to the body; bytes past the body's
    // end stay in pending for the next message.
    std::size_t used = framer.Feed(pending);
    if (used > 0) {
      co_await to.WriteAll(asio::buffer(pending.data(), used), ec);
      if (ec) co_return false;
      upload ? tracker.AddUpload(used) : tracker.AddDownload(used);
      pending.erase(0, used);
    }
    if (framer.done()) co_return true;
    if (framer.bad()) co_return false;
    co_await ReadAtLeast(from, pending, 1, ec);
    // A read error ends the body; only a close-delimited body counts a plain end of stream as a
    // complete copy.
    if (ec) co_return framer.until_close() && ec == asio::error::eof;
  }
}

// Relays a whole upgraded or close-delimited exchange: the connection ends with it.
awaitable<void> RelayRest(Client& c, tunnel::TcpConn& conn, std::string upstream_pending,
                          tunnel::Tunnel& tunnel) {
  error_code ec;
  // Bytes the origin sent after the response head already sit in upstream_pending and would never
  // reach the relay, so they go to the client first.
  if (!upstream_pending.empty()) {
    co_await c.stream->WriteAll(asio::buffer(upstream_pending), ec);
    if (ec) co_return;
    conn.tracker->AddDownload(upstream_pending.size());
  }
  // Client bytes already buffered in c.buf are replayed ahead of the socket by PrefixedStream so
  // the relay does not lose them.
  std::unique_ptr<Stream> client = std::move(c.stream);
  if (!c.buf.empty())
    client = std::make_unique<PrefixedStream>(std::move(client), std::move(c.buf));
  co_await tunnel.Relay(*client, conn);
}

awaitable<void> ServeConnect(Client& c, const http::RequestHead& head, tunnel::Tunnel& tunnel) {
  auto addr = http::ParseAuthority(head.target, 443);
  if (!addr) co_return co_await Reply(c, 400, "Bad Request");
  auto conn = co_await tunnel.Connect(MetadataFor(c, InboundType::kHttpConnect, *addr));
  // When the dial fails the client gets 502 instead of the 200 line, so it never starts the
  // tunnel.
  if (!conn.upstream) co_return co_await Reply(c, 502, "Bad Gateway");
  error_code ec;
  co_await c.stream->WriteAll(
      asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
  if (ec) co_return;
  co_await RelayRest(c, conn, "", tunnel);
}

// Forwards absolute-form requests until the client or an origin ends the
// connection. The upstream connection is reused while the origin stays the same.
awaitable<void> ServePlain(Client& c, http::RequestHead head, tunnel::Tunnel& tunnel) {
  auto ex = co_await asio::this_coro::executor;
  tunnel::TcpConn conn;
  std::string origin;  // "host:port" of conn
  std::string upstream_pending;
  while (true) {
    auto target = http::ParseAbsoluteTarget(head.target);
    auto request_body = http::BodyFramer::ForRequest(head.headers);
    if (!target || !request_body) co_return co_await Reply(c, 400, "Bad Request");
    std::string key = JoinHostPort(target->addr.host, target->addr.port);
    // No connection yet or a different origin means a fresh dial; leftovers read from the previous
    // origin are dropped along with it.
    if (!conn.upstream || key != origin) {
      conn = co_await tunnel.Connect(MetadataFor(c, InboundType::kHttp, target->addr));
      if (!conn.upstream) co_return co_await Reply(c, 502, "Bad Gateway");
      origin = key;
      upstream_pending.clear();
    }
    // Without "Expect" the origin sends no interim answer the client would wait for.
    std::erase_if(head.headers, [](const auto& h) {
      return h.name.size() == 6 && strncasecmp(h.name.c_str(), "Expect", 6) == 0;
    });
    std::string out = http::EncodeOriginRequest(head, target->path);
    error_code ec;
    co_await conn.upstream->WriteAll(asio::buffer(out), ec);
    if (ec) co_return co_await Reply(c, 502, "Bad Gateway");
    conn.tracker->AddUpload(out.size());
    // A broken request body ends the session without a reply, since part of the request may
    // already have reached the origin.
    if (!co_await CopyBody(*request_body, *c.stream, c.buf, *conn.upstream, *conn.tracker, true)) {
      co_return;
    }
    // The response head.
    http::ResponseHead resp;
    ParseStatus st;
    // A read error leaves st at kNeedMore, which the check below turns into 502.
    while ((st = http::ParseResponseHead(upstream_pending, resp)) == ParseStatus::kNeedMore) {
      co_await ReadAtLeast(*conn.upstream, upstream_pending, upstream_pending.size() + 1, ec);
      if (ec) break;
    }
    if (st != ParseStatus::kOk) co_return co_await Reply(c, 502, "Bad Gateway");
    co_await c.stream->WriteAll(asio::buffer(upstream_pending.data(), resp.consumed), ec);
    if (ec) co_return;
    conn.tracker->AddDownload(resp.consumed);
    upstream_pending.erase(0, resp.consumed);
    // 101 Switching Protocols turns the connection into a raw relay for the rest of its life.
    if (resp.status == 101)
      co_return co_await RelayRest(c, conn, std::move(upstream_pending), tunnel);
    // Framing depends on the request method as well as the response head; when no framer can be
    // built the response cannot be delimited and the session ends.
    auto response_body = http::BodyFramer::ForResponse(resp, head.method);
    if (!response_body) co_return;
    // A close-delimited response ends only when the origin closes, so the client connection cannot
    // carry another request after it.
    if (!co_await CopyBody(*response_body, *conn.upstream, upstream_pending, *c.stream,
                           *conn.tracker, false) ||
        response_body->until_close()) {
      co_return;
    }
    if (!http::KeepAlive(head.version, head.headers) ||
        !http::KeepAlive(resp.version, resp.headers)) {
      co_return;
    }
    // The next request on this connection.
    Stream* raw = c.stream.get();
    // Closes the client stream if no new request head arrives before idle is destroyed at the end
    // of this pass; the handshake deadline was already reset in ServeHttp.
    Deadline idle(ex, kKeepAliveIdle, [raw] { raw->Close(); });
    st = co_await ReadUntilParsed(
        c, [&](std::string_view in) { return http::ParseRequestHead(in, head); }, ec);
    if (st != ParseStatus::kOk) co_return;
    c.buf.erase(0, head.consumed);
    // A CONNECT on a kept-alive connection switches to a tunnel; any other method goes round the
    // loop again, reusing conn when the origin matches.
    if (head.method == "CONNECT") co_return co_await ServeConnect(c, head, tunnel);
  }
}

}  // namespace

awaitable<void> ServeHttp(Client& c, tunnel::Tunnel& tunnel) {
  http::RequestHead head;
  error_code ec;
  ParseStatus st = co_await ReadUntilParsed(
      c, [&](std::string_view in) { return http::ParseRequestHead(in, head); }, ec);
  // The handshake deadline covers only the first request head; later kept-alive waits use their
  // own idle deadline.
  c.handshake.reset();
  if (st == ParseStatus::kBad) {
    // A set ec means the read failed or the deadline closed the stream, so no reply is attempted.
    if (!ec) co_await Reply(c, 400, "Bad Request");
    co_return;
  }
  c.buf.erase(0, head.consumed);
  if (head.method == "CONNECT") co_return co_await ServeConnect(c, head, tunnel);
  co_await ServePlain(c, std::move(head), tunnel);
}

awaitable<void> ServeSession(Kind kind, tcp::socket socket, const tcp::endpoint& peer,
                             const tcp::endpoint& local, bool no_delay_set,
                             tunnel::Tunnel& tunnel) {
  Client c;
  error_code ec;
  c.src_ip = peer.address();
  c.src_port = peer.port();
  c.local_ip = local.address();
  c.local_port = local.port();
  c.stream = std::make_unique<TcpStream>(std::move(socket), no_delay_set);
  Stream* raw = c.stream.get();
  c.handshake = std::make_unique<Deadline>(co_await asio::this_coro::executor, kHandshakeTimeout,
                                           [raw] { raw->Close(); });
  co_await ReadAtLeast(*c.stream, c.buf, 1, ec);
  if (ec) co_return;
  uint8_t first = static_cast<uint8_t>(c.buf[0]);
  // Version byte 5 or 4 picks SOCKS except on the HTTP-only port; anything else is served as HTTP
  // unless this is the SOCKS-only port, where the connection just closes.
  if (first == 5 && kind != Kind::kHttp) {
    co_await ServeSocks5(c, tunnel);
  } else if (first == 4 && kind != Kind::kHttp) {
    co_await ServeSocks4(c, tunnel);
  } else if (kind != Kind::kSocks) {
    co_await ServeHttp(c, tunnel);
  }
  // Sessions that moved the stream into a relay leave it null; otherwise it is closed here.
  if (c.stream) c.stream->Close();
}

}  // namespace core::inbound
