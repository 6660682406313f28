// Answers kept for their TTL: keyed by question, bounded (the least recently
// used entry goes first), and given back with their TTLs counted down.
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/dns/message.h"

namespace core::dns {

class Cache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit Cache(std::size_t capacity = 4096, Clock clock = std::chrono::steady_clock::now);

  // Keeps a NOERROR or NXDOMAIN reply for its smallest TTL (see MinTtl);
  // others, and replies with a TTL of 0, are not kept.
  void Put(const Question& q, const Message& reply);
  // The reply with every TTL lowered by the time it spent here; nullopt when
  // absent or expired.
  std::optional<Message> Get(const Question& q);
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    Message reply;
    std::chrono::steady_clock::time_point stored, expires;
  };
  static std::string Key(const Question& q);

  std::size_t capacity_;
  Clock clock_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace core::dns
