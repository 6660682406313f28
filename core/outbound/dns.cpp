// The "dns" outbound ("dns-out"): whatever is sent to it is a DNS exchange
// answered by the core's resolver. A stream carries length-prefixed messages
// (RFC 1035 4.2.2); a datagram is one message.
#include <deque>

#include "core/log/log.h"
#include "core/outbound/proxies.h"

namespace core::outbound {
namespace {

// Datagrams arriving while this many are being answered are dropped.
constexpr std::size_t kMaxInFlight = 256;
// A query larger than this is not DNS; the stream is closed.
constexpr std::size_t kMaxBuffered = 2 * 65537;

// Wakes a coroutine waiting for more data.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  awaitable<void> Wait() {
    error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(use_awaitable, ignored));
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

class DnsStream : public Stream {
 public:
  DnsStream(asio::any_io_executor ex, std::shared_ptr<dns::Resolver> resolver)
      : resolver_(std::move(resolver)), state_(std::make_shared<State>(ex)) {}
  ~DnsStream() override { Close(); }

  awaitable<void> WriteAll(asio::const_buffer buf, error_code& ec) override {
    auto state = state_;
    if (state->closed || state->input_done) {
      ec = asio::error::broken_pipe;
      co_return;
    }
    state->in.append(static_cast<const char*>(buf.data()), buf.size());
    while (state->in.size() >= 2 && !state->closed) {
      std::size_t length =
          (static_cast<uint8_t>(state->in[0]) << 8) | static_cast<uint8_t>(state->in[1]);
      if (state->in.size() < 2 + length) break;
      std::string query = state->in.substr(2, length);
      state->in.erase(0, 2 + length);
      std::string reply = co_await resolver_->Exchange(query);
      state->out.push_back(static_cast<char>(reply.size() >> 8));
      state->out.push_back(static_cast<char>(reply.size() & 0xff));
      state->out += reply;
      state->signal.Notify();
    }
    if (state->in.size() > kMaxBuffered) ec = asio::error::message_size;
    if (state->closed) ec = asio::error::operation_aborted;
  }

  awaitable<std::size_t> ReadSome(asio::mutable_buffer buf, error_code& ec) override {
    auto state = state_;
    while (state->out.empty() && !state->closed && !state->input_done)
      co_await state->signal.Wait();
    if (state->closed) {
      ec = asio::error::operation_aborted;
      co_return 0;
    }
    if (state->out.empty()) {
      ec = asio::error::eof;  // every query answered and no more will come
      co_return 0;
    }
    std::size_t n = std::min(buf.size(), state->out.size());
    std::memcpy(buf.data(), state->out.data(), n);
    state->out.erase(0, n);
    co_return n;
  }

  // WriteAll answers before it returns, so every query is answered by now.
  void ShutdownWrite() override {
    state_->input_done = true;
    state_->signal.Notify();
  }

  void Close() override {
    state_->closed = true;
    state_->signal.Notify();
  }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : signal(ex) {}
    std::string in, out;
    bool input_done = false, closed = false;
    Signal signal;
  };
  std::shared_ptr<dns::Resolver> resolver_;
  std::shared_ptr<State> state_;
};

class DnsPackets : public PacketConn {
 public:
  DnsPackets(asio::any_io_executor ex, std::shared_ptr<dns::Resolver> resolver)
      : ex_(ex), resolver_(std::move(resolver)), state_(std::make_shared<State>(ex)) {}
  ~DnsPackets() override { Close(); }

  // Answers in the background, so a slow upstream holds up no other query.
  awaitable<void> SendTo(std::string_view payload, const proto::SocksAddr& to,
                         error_code& ec) override {
    if (state_->closed) {
      ec = asio::error::operation_aborted;
      co_return;
    }
    if (state_->in_flight >= kMaxInFlight) co_return;  // lost, as on a busy network
    ++state_->in_flight;
    asio::co_spawn(ex_, Answer(state_, resolver_, std::string(payload), to),
                   [state = state_](std::exception_ptr) { --state->in_flight; });
  }

  awaitable<std::size_t> RecvFrom(asio::mutable_buffer buf, proto::SocksAddr& from,
                                  error_code& ec) override {
    auto state = state_;
    while (state->replies.empty() && !state->closed) co_await state->signal.Wait();
    if (state->closed) {
      ec = asio::error::operation_aborted;
      co_return 0;
    }
    // (No structured binding here: GCC 12 mishandles them in coroutines.)
    std::string reply = std::move(state->replies.front().first);
    from = state->replies.front().second;  // the answer comes from where the query went
    state->replies.pop_front();
    std::size_t n = std::min(buf.size(), reply.size());
    std::memcpy(buf.data(), reply.data(), n);
    co_return n;
  }

  void Close() override {
    state_->closed = true;
    state_->signal.Notify();
  }

 private:
  struct State;
  static awaitable<void> Answer(std::shared_ptr<State> state,
                                std::shared_ptr<dns::Resolver> resolver, std::string query,
                                proto::SocksAddr to) {
    std::string reply = co_await resolver->Exchange(query);
    if (state->closed || state->replies.size() >= kMaxInFlight) co_return;
    state->replies.emplace_back(std::move(reply), std::move(to));
    state->signal.Notify();
  }

  struct State {
    explicit State(asio::any_io_executor ex) : signal(ex) {}
    std::deque<std::pair<std::string, proto::SocksAddr>> replies;
    std::size_t in_flight = 0;
    bool closed = false;
    Signal signal;
  };
  asio::any_io_executor ex_;
  std::shared_ptr<dns::Resolver> resolver_;
  std::shared_ptr<State> state_;
};

class Dns : public Outbound {
 public:
  Dns(std::string name, Env env) : Outbound(std::move(name), "Dns"), env_(std::move(env)) {}
  bool SupportsUdp() const override { return true; }

  // The executor is fetched before the result is built: with the co_await
  // inside a braced initializer, GCC 12 built code that freed the error text twice.
  awaitable<DialResult> DialTcp(const Metadata&) override {
    auto ex = co_await asio::this_coro::executor;
    DialResult result;
    result.stream = std::make_unique<DnsStream>(ex, env_.resolver);
    co_return result;
  }

  awaitable<PacketResult> DialUdp(const Metadata&) override {
    auto ex = co_await asio::this_coro::executor;
    PacketResult result;
    result.conn = std::make_unique<DnsPackets>(ex, env_.resolver);
    co_return result;
  }

 private:
  Env env_;
};

}  // namespace

std::shared_ptr<Outbound> MakeDns(const Json& entry, const Env& env) {
  return std::make_shared<Dns>(entry["name"].get<std::string>(), env);
}

}  // namespace core::outbound
