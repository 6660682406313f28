// Chunked JSON-line streams: traffic per second and log lines.
#include <deque>
#include <mutex>

#include "core/controller/routes.h"
#include "core/log/log.h"

namespace core::controller {
namespace {

// The per-subscriber bound. When it is reached, the oldest queued line is dropped to make room.
constexpr std::size_t kMaxQueuedLines = 1000;

// Writes only the header of a chunked response. Session adds no headers to streams, so the CORS
// origin header is set here.
awaitable<bool> WriteHead(Context& ctx, const Request& req) {
  http::response<http::empty_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/json");
  res.set("Access-Control-Allow-Origin", "*");
  res.chunked(true);
  http::response_serializer<http::empty_body> sr{res};
  error_code ec;
  co_await http::async_write_header(ctx.stream, sr, asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

// Each line is sent as one chunk. The 30-second deadline makes a stalled client fail the write,
// which ends the stream.
awaitable<bool> WriteLine(Context& ctx, std::string line) {
  line += '\n';
  error_code ec;
  ctx.stream.expires_after(std::chrono::seconds(30));
  co_await asio::async_write(ctx.stream, http::make_chunk(asio::buffer(line)),
                             asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

}  // namespace

// Sends the traffic since the previous tick once per second; the first line comes after one
// second. Example: upload totals of 1000 and then 1500 give "up": 500.
awaitable<void> StreamTraffic(Context& ctx, const Request& req) {
  if (!co_await WriteHead(ctx, req)) co_return;
  auto& table = ctx.engine.tunnel().table();
  auto last = table.totals();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(std::chrono::seconds(1));
    error_code ec;
    // A timer error is ignored; the loop stops only when a write fails.
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    auto now = table.totals();
    Json j = {{"up", now.upload - last.upload}, {"down", now.download - last.download}};
    last = now;
    if (!co_await WriteLine(ctx, j.dump())) co_return;
  }
}

// The subscriber callback can run on any thread that logs. It only queues under mu and posts the
// timer cancel to the coroutine's executor, so the timer is touched only there.
awaitable<void> StreamLogs(Context& ctx, const Request& req, log::Level min) {
  if (!co_await WriteHead(ctx, req)) co_return;
  struct Queue {
    explicit Queue(asio::any_io_executor ex) : wake(ex) {}
    std::mutex mu;  // guards lines
    std::deque<std::string> lines;
    asio::steady_timer wake;
  };
  auto ex = co_await asio::this_coro::executor;
  auto q = std::make_shared<Queue>(ex);
  // The callback holds its own shared_ptr to the queue, so the queue stays valid while the
  // callback remains subscribed.
  int id = log::Subscribe([q, min, ex](log::Level level, std::string_view msg) {
    if (level < min) return;
    Json j = {{"type", log::LevelName(level)}, {"payload", msg}};
    {
      std::lock_guard lock(q->mu);
      if (q->lines.size() >= kMaxQueuedLines) q->lines.pop_front();
      q->lines.push_back(j.dump());
    }
    // Cancelling makes the pending wait finish with operation_aborted, so the loop sends the new
    // lines without adding a probe.
    asio::post(ex, [q] { q->wake.cancel(); });
  });
  while (true) {
    std::deque<std::string> batch;
    {
      std::lock_guard lock(q->mu);
      batch.swap(q->lines);
    }
    bool ok = true;
    for (auto& line : batch) {
      if (!(ok = co_await WriteLine(ctx, std::move(line)))) break;
    }
    if (!ok) break;
    // Wakes on a new line, or every few seconds to notice a client that left.
    q->wake.expires_after(std::chrono::seconds(5));
    error_code ec;
    co_await q->wake.async_wait(asio::redirect_error(use_awaitable, ec));
    // No error means the full 5 seconds passed without a wake. The "{}" probe is written on the
    // next pass, and a departed client then fails that write.
    if (!ec) {
      std::lock_guard lock(q->mu);
      if (q->lines.empty()) q->lines.push_back("{}");  // probe the connection
    }
  }
  // Reached only after a failed write breaks the loop.
  log::Unsubscribe(id);
}

}  // namespace core::controller
