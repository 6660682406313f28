/*
 * Delivers crash reports. InitSentry sets a process-wide hub client, a synchronous client is
 * cached separately, and the capture helpers send errors and messages through the hub. MakeClient
 * returns a no-op client when no DSN is configured or the DSN fails to parse. Otherwise it returns
 * an asynchronous client, which queues envelopes for one worker thread, or a synchronous one that
 * posts each envelope in the caller's thread. Flush waits until the asynchronous client's pending
 * count drops to zero.
 */
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "pkgs/helper/version.h"
#include "pkgs/http/http.h"
#include "pkgs/logging/logging.h"
#include "pkgs/safe/dsn.h"
#include "pkgs/safe/envelope.h"
#include "pkgs/safe/safe.h"

#ifndef VUSK_SENTRY_DSN
// An empty build-time default means that reporting stays off unless the environment variable
// supplies a DSN.
#define VUSK_SENTRY_DSN ""
#endif

namespace safe {
namespace {

class NoopClient : public Client {
 public:
  void Capture(Event) override {}
  bool Flush(std::chrono::milliseconds) override { return true; }
};

// Posts one envelope; failures are dropped (reporting must never hurt).
bool Deliver(const Dsn& dsn, const std::string& envelope, std::chrono::milliseconds limit) {
  http::Client client({.timeout = limit});
  http::Request request{"POST", dsn.envelope_url, {}, envelope};
  request.headers["Content-Type"] = "application/x-sentry-envelope";
  request.headers["X-Sentry-Auth"] = "Sentry sentry_version=7, sentry_client=vusk.native/" +
                                     std::string(helper::DisplayVersion) +
                                     ", sentry_key=" + dsn.public_key;
  auto response = client.Do(request);
  // Any response status below 300 counts as delivered.
  return response.ok() && response->status < 300;
}

// Queues envelopes and sends them from one worker thread.
class AsyncClient : public Client {
 public:
  AsyncClient(Dsn dsn, std::string component)
      : dsn_(std::move(dsn)), component_(std::move(component)) {
    // The worker lives as long as the process; it is never joined.
    std::thread([this] { Work(); }).detach();
  }

  void Capture(Event event) override {
    std::string envelope =
        BuildEnvelope(BuildEventJson(event, component_), event.attachments, dsn_.raw);
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(envelope));
    // pending_ is raised together with the push under the same lock, so Flush never sees zero
    // while an envelope is queued.
    ++pending_;
    wake_.notify_all();
  }

  bool Flush(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mu_);
    // Returns false if the limit passes while envelopes are still queued or being sent, and true
    // at once when nothing is pending.
    return drained_.wait_for(lock, limit, [this] { return pending_ == 0; });
  }

 private:
  void Work() {
    for (;;) {
      std::string envelope;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        envelope = std::move(queue_.front());
        queue_.pop_front();
      }
      // The post runs outside the lock so Capture can keep queueing during a slow send; pending_
      // drops only afterwards, so Flush waits for delivery attempts to finish, not just for an
      // empty queue.
      Deliver(dsn_, envelope, std::chrono::seconds(30));
      std::lock_guard lock(mu_);
      --pending_;
      drained_.notify_all();
    }
  }

  const Dsn dsn_;
  const std::string component_;
  std::mutex mu_;  // guards queue_ and pending_
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  int pending_ = 0;  // queued or being sent
};

class SyncClient : public Client {
 public:
  SyncClient(Dsn dsn, std::string component)
      : dsn_(std::move(dsn)), component_(std::move(component)) {}
  void Capture(Event event) override {
    Deliver(dsn_, BuildEnvelope(BuildEventJson(event, component_), event.attachments, dsn_.raw),
            std::chrono::seconds(30));
  }
  bool Flush(std::chrono::milliseconds) override { return true; }

 private:
  const Dsn dsn_;
  const std::string component_;
};

std::mutex g_mu;  // guards g_hub
Client* g_hub = nullptr;

Client* MakeClient(const std::string& component, bool sync) {
  std::string text = ConfiguredDsn();
  if (text.empty()) return new NoopClient();
  auto dsn = ParseDsn(text);
  if (!dsn) {
    logging::Errorf("sentry.Init: {}", "invalid DSN");
    return new NoopClient();
  }
  if (sync) return new SyncClient(*dsn, component);
  return new AsyncClient(*dsn, component);
}

}  // namespace

std::string ConfiguredDsn() {
  // The environment variable overrides the compiled-in value even when it is set to an empty
  // string, and an empty string turns reporting off.
  if (const char* env = std::getenv("VUSK_SENTRY_DSN")) return env;
  return VUSK_SENTRY_DSN;
}

void InitSentry(const std::string& component) {
  Client* client = MakeClient(component, false);
  std::lock_guard lock(g_mu);
  // Clients are never destroyed: other threads may still hold them at exit.
  g_hub = client;
}

Client& Hub() {
  std::lock_guard lock(g_mu);
  // Before InitSentry runs, or if it never runs, captures go to this no-op client.
  static NoopClient noop;
  return g_hub ? *g_hub : noop;
}

Client& GetSyncSentry(const std::string& component) {
  // The client is built on the first call only; later calls get that same client whatever
  // component they pass.
  static Client* client = MakeClient(component, true);
  return *client;
}

void CaptureError(const errors::Error& err) {
  // A null error is ignored, so callers may pass any result's error without checking it first.
  if (!err) return;
  Event event;
  event.error = err;
  Hub().Capture(std::move(event));
}

void CaptureMessage(const std::string& message) {
  Event event;
  event.level = "info";
  event.message = message;
  Hub().Capture(std::move(event));
}

bool Flush(std::chrono::milliseconds limit) { return Hub().Flush(limit); }

}  // namespace safe
