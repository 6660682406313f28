// A byte stream the tunnel relays: a TCP socket, or a stream that an outbound
// wraps around one (TLS, a cipher). Inbounds hand the client side as a Stream
// too, so a TUN stack can feed the same tunnel.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/net/asio.h"

namespace core {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte, or sets ec (asio::error::eof at the end).
  virtual awaitable<std::size_t> ReadSome(asio::mutable_buffer buf, error_code& ec) = 0;
  // Writes every byte, or sets ec.
  virtual awaitable<void> WriteAll(asio::const_buffer buf, error_code& ec) = 0;
  // Tells the peer no more bytes come (half close), when the transport can.
  virtual void ShutdownWrite() {}
  // Aborts pending operations and releases the transport. Idempotent.
  virtual void Close() = 0;
};

// A plain TCP connection; sets TCP_NODELAY unless the caller says the socket
// has it already (on Linux an accepted socket inherits it from its listener).
class TcpStream : public Stream {
 public:
  explicit TcpStream(tcp::socket socket, bool no_delay_set = false);
  awaitable<std::size_t> ReadSome(asio::mutable_buffer buf, error_code& ec) override;
  awaitable<void> WriteAll(asio::const_buffer buf, error_code& ec) override;
  void ShutdownWrite() override;
  void Close() override;
  tcp::socket& socket() { return socket_; }

 private:
  tcp::socket socket_;
};

// A stream that first returns bytes already read from the inner stream
// (for example, the rest of a buffer after a handshake).
class PrefixedStream : public Stream {
 public:
  PrefixedStream(std::unique_ptr<Stream> inner, std::string prefix);
  awaitable<std::size_t> ReadSome(asio::mutable_buffer buf, error_code& ec) override;
  awaitable<void> WriteAll(asio::const_buffer buf, error_code& ec) override;
  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<Stream> inner_;
  std::string prefix_;
  std::size_t offset_ = 0;
};

// Calls on_expire when the time runs out unless destroyed first: the
// deadline of a handshake, a dial or a quiet half-closed relay. Deadlines
// share one timer per io_context and may fire up to kDeadlineGrain late, so
// arming and dropping one costs no system call. That timer stays armed until
// its next expiry even when no deadline is left: stop the io_context
// explicitly rather than waiting for run() to run out of work.
constexpr auto kDeadlineGrain = std::chrono::milliseconds(50);

class Deadline {
 public:
  Deadline(asio::any_io_executor ex, std::chrono::milliseconds after,
           std::function<void()> on_expire);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool expired() const;

  struct Entry;  // shared with the per-io_context list of deadlines

 private:
  std::shared_ptr<Entry> entry_;
};

// Reads until buf holds at least `want` bytes in total; buf grows as needed.
awaitable<void> ReadAtLeast(Stream& s, std::string& buf, std::size_t want, error_code& ec);

}  // namespace core
