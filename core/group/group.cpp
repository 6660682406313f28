/*
 * Implements the proxy-group outbound: a Group's TCP and UDP dials ask the virtual Next() for a
 * member and hand the dial to it, failing with a message when Next() finds none. HealthCheck
 * probes every member in parallel through TestMembers, records each delay on the member, then
 * calls the OnChecked() hook so subclasses can choose again. StartHealthChecks spawns a loop that
 * repeats this every interval_ seconds and shares health_timer_ with the group, so the destructor
 * can stop it. Selector keeps a chosen member name that Select() changes.
 */
#include "core/group/group.h"

#include <algorithm>

#include "core/log/log.h"

namespace core::group {

Group::Group(const config::GroupConfig& cfg, std::string display_type)
    : Outbound(cfg.name, std::move(display_type)),
      url_(cfg.url),
      interval_(cfg.interval),
      tolerance_(cfg.tolerance) {}

Group::~Group() {
  // Cancelling wakes HealthLoop's wait with an error so it exits; the loop's shared_ptr keeps the
  // timer itself alive past the group.
  if (health_timer_) health_timer_->cancel();
}

void Group::SetMembers(std::vector<std::shared_ptr<Outbound>> members) {
  members_ = std::move(members);
}

std::vector<std::string> Group::All() const {
  std::vector<std::string> out;
  for (const auto& m : members_) out.push_back(m->name());
  return out;
}

// Picks the first member whose Alive() holds. With none alive it falls back to the first member,
// and with no members it answers an empty string.
std::string Group::Now() const {
  for (const auto& m : members_) {
    if (m->Alive()) return m->name();
  }
  return members_.empty() ? "" : members_.front()->name();
}

std::shared_ptr<Outbound> Group::Find(const std::string& name) const {
  for (const auto& m : members_) {
    if (m->name() == name) return m;
  }
  return nullptr;
}

awaitable<outbound::DialResult> Group::DialTcp(const Metadata& md) {
  auto next = Next(md);
  if (!next) co_return outbound::DialResult{nullptr, "group " + name() + " has no member"};
  co_return co_await next->DialTcp(md);
}

awaitable<outbound::PacketResult> Group::DialUdp(const Metadata& md) {
  auto next = Next(md);
  if (!next) co_return outbound::PacketResult{nullptr, "group " + name() + " has no member"};
  co_return co_await next->DialUdp(md);
}

bool Group::SupportsUdp() const {
  auto now = Find(Now());
  return now && now->SupportsUdp();
}

awaitable<void> Group::HealthCheck(std::chrono::milliseconds timeout, bool unified) {
  if (url_.empty()) co_return;
  co_await TestMembers(members_, url_, timeout, unified);
  OnChecked();
}

namespace {

awaitable<void> HealthLoop(std::weak_ptr<Outbound> weak, std::shared_ptr<asio::steady_timer> timer,
                           std::chrono::seconds interval, bool unified) {
  while (true) {
    {
      // The strong reference lives only inside this block, so the loop does not keep the group
      // alive while it sleeps on the timer.
      auto self = std::static_pointer_cast<Group>(weak.lock());
      if (!self) co_return;
      co_await self->HealthCheck(std::chrono::seconds(5), unified);
    }
    if (weak.expired()) co_return;  // the group went away during the check
    timer->expires_after(interval);
    error_code ec;
    co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;  // cancelled by the group's destructor
  }
}

}  // namespace

void Group::StartHealthChecks(asio::any_io_executor ex, bool unified) {
  // A zero or negative interval, or no URL, disables periodic checks and leaves health_timer_
  // null.
  if (interval_ <= 0 || url_.empty()) return;
  health_timer_ = std::make_shared<asio::steady_timer>(ex);
  asio::co_spawn(
      ex, HealthLoop(weak_from_this(), health_timer_, std::chrono::seconds(interval_), unified),
      asio::detached);
}

std::shared_ptr<Outbound> Selector::Next(const Metadata&) { return Find(Now()); }

std::string Selector::Now() const {
  // The selection is not checked against Alive(): a dead chosen member stays in use until Select()
  // changes it.
  if (!selected_.empty()) return selected_;
  return members_.empty() ? "" : members_.front()->name();
}

bool Selector::Select(const std::string& name) {
  if (!Find(name)) return false;
  selected_ = name;
  return true;
}

awaitable<std::map<std::string, int>> TestMembers(
    const std::vector<std::shared_ptr<Outbound>>& members, const std::string& url,
    std::chrono::milliseconds timeout, bool unified) {
  auto ex = co_await asio::this_coro::executor;
  struct Gather {
    explicit Gather(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    std::map<std::string, int> delays;
    std::size_t pending = 0;
  };
  // Gather is shared with every completion handler, so it outlives this coroutine if the timer
  // ends the wait before all probes finish.
  auto gather = std::make_shared<Gather>(ex);
  gather->pending = members.size();
  // Each probe ends within its own timeout; the margin only covers scheduling.
  gather->timer.expires_after(timeout + std::chrono::seconds(1));
  for (const auto& m : members) {
    asio::co_spawn(ex, outbound::MeasureDelay(m, url, timeout, unified),
                   [gather, m](std::exception_ptr, int delay) {
                     m->RecordDelay(delay);
                     // Every result goes into the member's history, but only positive delays count
                     // as answers in the returned map.
                     if (delay > 0) gather->delays[m->name()] = delay;
                     // The last probe to finish cancels the timer, ending the wait early;
                     // redirect_error swallows the cancellation error.
                     if (--gather->pending == 0) gather->timer.cancel();
                   });
  }
  if (gather->pending > 0) {
    error_code ec;
    co_await gather->timer.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  co_return gather->delays;
}

}  // namespace core::group
