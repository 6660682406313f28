// The fake-ip pool: each name gets an address from a private range, the same
// one every time while it stays in the pool, and the address leads back to the
// name. When the range is used up, the oldest allocation is given to the new
// name. The first four addresses of the range (the TUN device's own /30) and
// the last one are never handed out. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/net/asio.h"

namespace core::dns {

class FakeIpPool {
 public:
  // `cidr` is an IPv4 range like "198.18.0.0/16" (at most /29). Throws
  // std::invalid_argument with the reason.
  explicit FakeIpPool(std::string_view cidr);

  const std::string& range() const { return range_; }
  // The address for a name, allocating one when it has none.
  asio::ip::address_v4 Allocate(std::string_view name);
  // The name an address stands for, when it is one of ours and allocated.
  std::optional<std::string> Lookup(const asio::ip::address& addr) const;
  // Whether the address lies in the range.
  bool Contains(const asio::ip::address& addr) const;

 private:
  std::string range_;
  uint32_t network_ = 0, first_ = 0, last_ = 0;  // host order; first_..last_ handed out
  uint32_t next_ = 0;
  mutable std::mutex mu_;
  std::unordered_map<std::string, uint32_t> by_name_;
  std::unordered_map<uint32_t, std::string> by_ip_;
  uint32_t mask_ = 0;
};

}  // namespace core::dns
