/*
 * Hands out IPv4 addresses from a CIDR range, one per normalized name, round robin through the
 * usable addresses. When allocation wraps around and reuses an address, the name that held it
 * loses its mapping. Contains tests range membership with the mask alone. Lookup maps an address
 * back to its current name. The two maps are kept mirrored under mu_.
 */
#include "core/dns/fakeip.h"

#include <charconv>
#include <stdexcept>

#include "core/dns/message.h"

namespace core::dns {

FakeIpPool::FakeIpPool(std::string_view cidr) : range_(cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos)
    throw std::invalid_argument("not a range like 198.18.0.0/16");
  error_code ec;
  auto base = asio::ip::make_address_v4(std::string(cidr.substr(0, slash)), ec);
  if (ec) throw std::invalid_argument("not an IPv4 range");
  int bits = -1;
  auto digits = cidr.substr(slash + 1);
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  if (err != std::errc() || end != digits.data() + digits.size() || bits < 0 || bits > 32)
    throw std::invalid_argument("bad prefix length");
  // The /29 limit keeps first_ at or below last_.
  if (bits > 29) throw std::invalid_argument("range too small (at most /29)");
  // A /0 is special-cased because shifting a 32-bit value by 32 is undefined.
  mask_ = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  network_ = base.to_uint() & mask_;
  first_ = network_ + 4;
  last_ = (network_ | ~mask_) - 1;
  next_ = first_;
}

asio::ip::address_v4 FakeIpPool::Allocate(std::string_view raw) {
  std::string name = NormalizeName(raw);
  std::lock_guard lock(mu_);
  // A name already mapped keeps its address.
  if (auto it = by_name_.find(name); it != by_name_.end()) return asio::ip::address_v4(it->second);
  uint32_t ip = next_;
  next_ = next_ == last_ ? first_ : next_ + 1;
  // Reusing an address removes the older name's mapping, so both maps always agree.
  if (auto old = by_ip_.find(ip); old != by_ip_.end()) by_name_.erase(old->second);
  by_ip_[ip] = name;
  by_name_[name] = ip;
  return asio::ip::address_v4(ip);
}

bool FakeIpPool::Contains(const asio::ip::address& addr) const {
  if (!addr.is_v4()) return false;
  return (addr.to_v4().to_uint() & mask_) == network_;
}

std::optional<std::string> FakeIpPool::Lookup(const asio::ip::address& addr) const {
  // No lock is needed for this test, because mask_ and network_ never change after construction.
  if (!Contains(addr)) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = by_ip_.find(addr.to_v4().to_uint());
  if (it == by_ip_.end()) return std::nullopt;
  return it->second;
}

}  // namespace core::dns
