/*
 * Wraps a Stream in a client TLS session. Each TlsStream builds its own context. SetAlpn, if used,
 * must come before Handshake, which sends SNI and, with verification on, checks the certificate
 * name. ReadSome and WriteAll then go through the SSL stream.
 */
#include "core/net/tls.h"

#include <boost/asio/write.hpp>

namespace core {
namespace {

std::shared_ptr<asio::ssl::context> ClientContext(bool verify) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // Turning off SSLv2, SSLv3, TLS 1.0 and TLS 1.1 leaves TLS 1.2 and later.
  ctx->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                   asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  if (verify) {
    // Peer certificates are checked against the system's default trust store.
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(asio::ssl::verify_peer);
  } else {
    ctx->set_verify_mode(asio::ssl::verify_none);
  }
  return ctx;
}

}  // namespace

TlsStream::TlsStream(asio::any_io_executor ex, std::unique_ptr<Stream> inner, bool verify)
    : ctx_(ClientContext(verify)),
      ssl_(StreamAdapter(ex, std::move(inner)), *ctx_),
      verify_(verify) {}

void TlsStream::SetAlpn(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const auto& p : protocols) {
    // Each name goes out as a length byte followed by the name, so only 1 to 255 bytes fit; {"h2",
    // "http/1.1"} becomes 2, h2, 8, http/1.1.
    if (p.empty() || p.size() > 255) continue;
    wire += static_cast<char>(p.size());
    wire += p;
  }
  if (wire.empty()) return;
  SSL_set_alpn_protos(ssl_.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                      static_cast<unsigned>(wire.size()));
}

awaitable<void> TlsStream::Handshake(const std::string& server_name, error_code& ec) {
  SSL* ssl = ssl_.native_handle();
  SSL_set_tlsext_host_name(ssl, server_name.c_str());
  // SNI is sent either way; SSL_set1_host makes verification also reject a certificate not issued
  // for server_name.
  if (verify_) SSL_set1_host(ssl, server_name.c_str());
  co_await ssl_.async_handshake(asio::ssl::stream_base::client,
                                asio::redirect_error(use_awaitable, ec));
}

awaitable<std::size_t> TlsStream::ReadSome(asio::mutable_buffer buf, error_code& ec) {
  co_return co_await ssl_.async_read_some(buf, asio::redirect_error(use_awaitable, ec));
}

awaitable<void> TlsStream::WriteAll(asio::const_buffer buf, error_code& ec) {
  co_await asio::async_write(ssl_, buf, asio::redirect_error(use_awaitable, ec));
}

}  // namespace core
