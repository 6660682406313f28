/*
 * Implements the plain TCP stream, a wrapper that replays bytes already read before reading its
 * inner stream, and a helper that reads until a buffer holds enough. Errors come back through the
 * ec out-parameter by redirect_error, not as exceptions.
 */
#include "core/net/stream.h"

#include <algorithm>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

namespace core {

TcpStream::TcpStream(tcp::socket socket, bool no_delay_set) : socket_(std::move(socket)) {
  if (no_delay_set) return;
  error_code ec;
  // A failure to set TCP_NODELAY is ignored and the stream is kept.
  socket_.set_option(tcp::no_delay(true), ec);
}

awaitable<std::size_t> TcpStream::ReadSome(asio::mutable_buffer buf, error_code& ec) {
  co_return co_await socket_.async_read_some(buf, asio::redirect_error(use_awaitable, ec));
}

awaitable<void> TcpStream::WriteAll(asio::const_buffer buf, error_code& ec) {
  co_await asio::async_write(socket_, buf, asio::redirect_error(use_awaitable, ec));
}

void TcpStream::ShutdownWrite() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
}

void TcpStream::Close() {
  error_code ec;
  socket_.close(ec);
}

PrefixedStream::PrefixedStream(std::unique_ptr<Stream> inner, std::string prefix)
    : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

awaitable<std::size_t> PrefixedStream::ReadSome(asio::mutable_buffer buf, error_code& ec) {
  if (offset_ < prefix_.size()) {
    // With 10 prefix bytes and 4-byte reads the calls return 4, 4 and 2, then go to the inner
    // stream; ec is not touched while the prefix lasts.
    std::size_t n = std::min(buf.size(), prefix_.size() - offset_);
    std::memcpy(buf.data(), prefix_.data() + offset_, n);
    offset_ += n;
    // Swapping with an empty string frees the prefix memory, and the reset offset_ keeps the
    // prefix branch from being taken again.
    if (offset_ == prefix_.size()) std::string().swap(prefix_), offset_ = 0;
    co_return n;
  }
  co_return co_await inner_->ReadSome(buf, ec);
}

awaitable<void> PrefixedStream::WriteAll(asio::const_buffer buf, error_code& ec) {
  co_await inner_->WriteAll(buf, ec);
}

awaitable<void> ReadAtLeast(Stream& s, std::string& buf, std::size_t want, error_code& ec) {
  char chunk[4096];
  while (buf.size() < want) {
    std::size_t n = co_await s.ReadSome(asio::buffer(chunk), ec);
    // On error the bytes read so far stay in buf; buf may also end up longer than want, since
    // whole reads are appended.
    if (ec) co_return;
    buf.append(chunk, n);
  }
}

}  // namespace core
