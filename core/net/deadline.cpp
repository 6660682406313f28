// Deadlines on one shared timer per io_context. A connection arms several
// (handshake, dial, half-close linger) and nearly all are dropped before they
// expire; giving each its own Asio timer costs a timerfd_settime whenever it
// becomes the earliest, and a cancelled wait to run. Here arming is an insert
// into an ordered list and the timer is re-armed only when a deadline falls
// before the time it is set for, rounded up to kDeadlineGrain.
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/net/stream.h"

namespace core {

struct Deadline::Entry {
  std::function<void()> on_expire;
  bool expired = false;
  bool listed = false;  // still in the service's list
  asio::execution_context::service* service = nullptr;
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Entry>>::iterator at;
};

namespace {

using Clock = std::chrono::steady_clock;

class DeadlineService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit DeadlineService(asio::execution_context& ctx) : service(ctx) {}

  void Add(const asio::any_io_executor& ex, Clock::time_point when,
           const std::shared_ptr<Deadline::Entry>& entry) {
    entry->at = entries_.emplace(when, entry);
    entry->listed = true;
    Clock::time_point fire = RoundUp(when);
    if (fire < armed_at_) Arm(ex, fire);
  }

  void Remove(Deadline::Entry& entry) {
    if (!entry.listed) return;
    entries_.erase(entry.at);
    entry.listed = false;
  }

 private:
  static Clock::time_point RoundUp(Clock::time_point t) {
    auto grain = std::chrono::duration_cast<Clock::duration>(kDeadlineGrain);
    auto since = t.time_since_epoch();
    return Clock::time_point((since + grain - Clock::duration(1)) / grain * grain);
  }

  void Arm(const asio::any_io_executor& ex, Clock::time_point fire) {
    if (!timer_) timer_.emplace(ex);
    armed_at_ = fire;
    uint64_t generation = ++generation_;
    timer_->expires_at(fire);  // a wait already pending ends as aborted
    timer_->async_wait([this, ex, generation](error_code ec) {
      if (ec || generation != generation_) return;  // re-armed or shut down
      armed_at_ = Clock::time_point::max();
      Expire(ex);
    });
  }

  void Expire(const asio::any_io_executor& ex) {
    Clock::time_point now = Clock::now();
    std::vector<std::shared_ptr<Deadline::Entry>> due;
    while (!entries_.empty() && entries_.begin()->first <= now) {
      due.push_back(std::move(entries_.begin()->second));
      due.back()->listed = false;
      entries_.erase(entries_.begin());
    }
    if (!entries_.empty()) Arm(ex, RoundUp(entries_.begin()->first));
    for (auto& entry : due) {
      entry->expired = true;
      // A callback may drop other deadlines; those due here are unlisted
      // already, and one dropped before its turn has an empty callback.
      if (entry->on_expire) entry->on_expire();
    }
  }

  void shutdown() override {
    timer_.reset();
    for (auto& [when, entry] : entries_) entry->listed = false;
    entries_.clear();
  }

  std::multimap<Clock::time_point, std::shared_ptr<Deadline::Entry>> entries_;
  std::optional<asio::steady_timer> timer_;
  Clock::time_point armed_at_ = Clock::time_point::max();
  uint64_t generation_ = 0;
};

asio::execution_context::id DeadlineService::id;

DeadlineService& ServiceOf(const asio::any_io_executor& ex) {
  return asio::use_service<DeadlineService>(asio::query(ex, asio::execution::context));
}

}  // namespace

Deadline::Deadline(asio::any_io_executor ex, std::chrono::milliseconds after,
                   std::function<void()> on_expire)
    : entry_(std::make_shared<Entry>()) {
  entry_->on_expire = std::move(on_expire);
  DeadlineService& service = ServiceOf(ex);
  entry_->service = &service;
  service.Add(ex, Clock::now() + after, entry_);
}

bool Deadline::expired() const { return entry_->expired; }

Deadline::~Deadline() {
  entry_->on_expire = nullptr;  // also when it is due in the batch running now
  static_cast<DeadlineService*>(entry_->service)->Remove(*entry_);
}

}  // namespace core
