// TLS over any Stream, so an outbound can wrap a socket or another proxy's
// stream alike (HTTP proxies, Trojan, encrypted DNS).
#pragma once

#include <boost/asio/ssl.hpp>
#include <string>
#include <vector>

#include "core/net/stream.h"

namespace core {

// Shows a Stream to Asio as an AsyncReadStream/AsyncWriteStream.
class StreamAdapter {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = StreamAdapter;

  StreamAdapter(asio::any_io_executor ex, std::unique_ptr<Stream> inner)
      : ex_(std::move(ex)), inner_(std::move(inner)) {}

  executor_type get_executor() { return ex_; }
  lowest_layer_type& lowest_layer() { return *this; }
  Stream& inner() { return *inner_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buf) {
          Run(std::move(handler), [this, buf]() -> awaitable<std::pair<error_code, std::size_t>> {
            error_code ec;
            std::size_t n = 0;  // (no co_await inside ?: : GCC 12 miscompiles it)
            if (buf.size()) n = co_await inner_->ReadSome(buf, ec);
            co_return std::pair{ec, n};
          });
        },
        token, First<asio::mutable_buffer>(buffers));
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer buf) {
          Run(std::move(handler), [this, buf]() -> awaitable<std::pair<error_code, std::size_t>> {
            error_code ec;
            co_await inner_->WriteAll(buf, ec);
            co_return std::pair{ec, ec ? std::size_t{0} : buf.size()};
          });
        },
        token, First<asio::const_buffer>(buffers));
  }

 private:
  template <typename Buffer, typename Buffers>
  static Buffer First(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size()) return b;
    }
    return Buffer();
  }

  template <typename Handler, typename Op>
  void Run(Handler handler, Op op) {
    asio::co_spawn(ex_, std::move(op),
                   [handler = std::move(handler)](std::exception_ptr,
                                                  std::pair<error_code, std::size_t> r) mutable {
                     std::move(handler)(r.first, r.second);
                   });
  }

  asio::any_io_executor ex_;
  std::unique_ptr<Stream> inner_;
};

class TlsStream : public Stream {
 public:
  // `verify` checks the certificate chain and the server name.
  TlsStream(asio::any_io_executor ex, std::unique_ptr<Stream> inner, bool verify);
  // Offers these application protocols (ALPN) in the handshake to come.
  void SetAlpn(const std::vector<std::string>& protocols);
  // Sends the server name and completes the handshake.
  awaitable<void> Handshake(const std::string& server_name, error_code& ec);

  awaitable<std::size_t> ReadSome(asio::mutable_buffer buf, error_code& ec) override;
  awaitable<void> WriteAll(asio::const_buffer buf, error_code& ec) override;
  void Close() override { ssl_.next_layer().inner().Close(); }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;
  asio::ssl::stream<StreamAdapter> ssl_;
  bool verify_;
};

}  // namespace core
