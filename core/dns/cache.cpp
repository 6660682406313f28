/*
 * Caches DNS replies. Put keeps only untruncated NOERROR or NXDOMAIN replies whose smallest TTL is
 * above zero, and caps their lifetime at kMaxTtl. Each entry goes to the front of an LRU list
 * indexed by a name, type and class key, and entries fall off the back once capacity is exceeded.
 * Get drops expired entries, moves hits to the front and returns a copy with TTLs reduced by the
 * whole seconds elapsed. The list and map are touched only under mu_.
 */
#include "core/dns/cache.h"

#include <algorithm>

namespace core::dns {

// Upstreams may hand out TTLs of days; keep no answer longer than this.
constexpr uint32_t kMaxTtl = 3600;

Cache::Cache(std::size_t capacity, Clock clock) : capacity_(capacity), clock_(std::move(clock)) {}

std::string Cache::Key(const Question& q) {
  // The NUL separators keep distinct questions apart, and the name is used as given, so case
  // differences give separate entries.
  return q.name + '\0' + std::to_string(q.type) + '\0' + std::to_string(q.klass);
}

void Cache::Put(const Question& q, const Message& reply) {
  if (reply.rcode != kNoError && reply.rcode != kNxDomain) return;
  if (reply.truncated || capacity_ == 0) return;
  auto ttl = MinTtl(reply);
  if (!ttl || *ttl == 0) return;
  auto now = clock_();
  // Only the storage time is capped. A record with TTL 86400 is dropped after 3600 seconds, but
  // until then it is returned as 86400 minus the elapsed time.
  Entry entry{Key(q), reply, now, now + std::chrono::seconds(std::min(*ttl, kMaxTtl))};
  std::lock_guard lock(mu_);
  if (auto it = index_.find(entry.key); it != index_.end()) {
    lru_.erase(it->second);
    index_.erase(it);
  }
  lru_.push_front(std::move(entry));
  index_[lru_.front().key] = lru_.begin();
  while (lru_.size() > capacity_) {
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

std::optional<Message> Cache::Get(const Question& q) {
  auto now = clock_();
  std::lock_guard lock(mu_);
  auto it = index_.find(Key(q));
  if (it == index_.end()) return std::nullopt;
  auto entry = it->second;
  if (now >= entry->expires) {
    lru_.erase(entry);
    index_.erase(it);
    return std::nullopt;
  }
  lru_.splice(lru_.begin(), lru_, entry);
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - entry->stored).count();
  Message out = entry->reply;
  for (auto* section : {&out.answers, &out.authority, &out.additional}) {
    for (auto& r : *section) {
      // An OPT pseudo-record's TTL field carries EDNS flags, not a lifetime, so it is left
      // unchanged.
      if (r.type == kTypeOpt) continue;
      r.ttl = r.ttl > elapsed ? r.ttl - static_cast<uint32_t>(elapsed) : 0;
    }
  }
  return out;
}

std::size_t Cache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace core::dns
