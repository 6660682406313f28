/*
 * Maps an IP address to an upper-case country code for GEOIP rules, using either a MaxMind-format
 * file read with libmaxminddb or a legacy country file read with the GeoIP library, both behind
 * the GeoDb interface. OpenGeoDb tries the MaxMind file in a directory first and the legacy file
 * second. CountryOf settles local addresses as "LAN" through IsLan before any database is asked.
 * It also unmaps IPv4-mapped IPv6 addresses first, so the IPv4-only legacy lookup still gets them.
 */
#include "core/rules/geo.h"

#include <GeoIP.h>
#include <maxminddb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/log/log.h"
#include "core/net/metadata.h"

namespace core::rules {
namespace {

// Goes through unsigned char so bytes above 127 reach toupper as valid values; codes are
// normalised to compare equal to upper-cased GEOIP payloads.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

class MmdbGeo : public GeoDb {
 public:
  ~MmdbGeo() override { MMDB_close(&db_); }
  bool Open(const std::string& path) {
    return MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db_) == MMDB_SUCCESS;
  }

  std::string Lookup(const asio::ip::address& addr) const override {
    // libmaxminddb looks up a sockaddr, so the address is copied into a zeroed sockaddr_storage
    // that fits either family; to_bytes is already in network order.
    sockaddr_storage ss{};
    if (addr.is_v4()) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      auto bytes = addr.to_v4().to_bytes();
      std::memcpy(&sin->sin_addr, bytes.data(), 4);
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      auto bytes = addr.to_v6().to_bytes();
      std::memcpy(&sin6->sin6_addr, bytes.data(), 16);
    }
    int err = 0;
    MMDB_lookup_result_s result =
        MMDB_lookup_sockaddr(&db_, reinterpret_cast<const sockaddr*>(&ss), &err);
    // A failed lookup and an address the database does not cover both give the empty "unknown"
    // answer.
    if (err != MMDB_SUCCESS || !result.found_entry) return "";
    MMDB_entry_data_s data{};
    // Follows the path country then iso_code; a missing key, an empty value or a non-string type
    // all count as unknown.
    if (MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS ||
        !data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) {
      return "";
    }
    // utf8_string is not NUL-terminated, so the length must come from data_size.
    return Upper(std::string(data.utf8_string, data.data_size));
  }

 private:
  mutable MMDB_s db_{};  // read-only after open; the lookup API takes a non-const pointer
};

class LegacyGeo : public GeoDb {
 public:
  explicit LegacyGeo(GeoIP* gi) : gi_(gi) {}
  ~LegacyGeo() override { GeoIP_delete(gi_); }

  std::string Lookup(const asio::ip::address& addr) const override {
    if (!addr.is_v4()) return "";  // the legacy country file holds IPv4 only
    const char* code = GeoIP_country_code_by_ipnum(gi_, addr.to_v4().to_uint());
    return code ? Upper(code) : "";
  }

 private:
  GeoIP* gi_;
};

}  // namespace

std::shared_ptr<GeoDb> OpenMmdb(const std::string& path) {
  auto db = std::make_shared<MmdbGeo>();
  if (!db->Open(path)) return nullptr;
  return db;
}

std::shared_ptr<GeoDb> OpenLegacyGeoIp(const std::string& path) {
  // Loads the file into memory and silences the library's own messages; the handle passes to
  // LegacyGeo, whose destructor deletes it.
  GeoIP* gi = GeoIP_open(path.c_str(), GEOIP_MEMORY_CACHE | GEOIP_SILENCE);
  if (!gi) return nullptr;
  return std::make_shared<LegacyGeo>(gi);
}

std::shared_ptr<GeoDb> OpenGeoDb(const std::string& dir) {
  std::string mmdb = dir + "/Country.mmdb";
  if (auto db = OpenMmdb(mmdb)) {
    log::Infof("geoip database {}", mmdb);
    return db;
  }
  std::string dat = dir + "/GeoIP.dat";
  if (auto db = OpenLegacyGeoIp(dat)) {
    log::Infof("geoip database {} (Country.mmdb missing or unreadable)", dat);
    return db;
  }
  log::Warnf("no geoip database in {}: GEOIP rules match only LAN", dir);
  return nullptr;
}

bool IsLan(const asio::ip::address& input) {
  auto addr = Unmap(input);
  if (addr.is_v4()) {
    uint32_t v = addr.to_v4().to_uint();
    // Shifting both values right by 32 - bits keeps only their top bits, so an entry with bits 12
    // accepts any address whose first 12 bits equal the entry's, whatever its low 20 bits.
    auto in = [v](uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x7F000000, 8) ||
           in(0xA9FE0000, 16) || in(0x64400000, 10);
  }
  auto v6 = addr.to_v6();
  auto b = v6.to_bytes();
  // Clearing the low bit of the first byte lets both 0xfc and 0xfd pass, which covers fd00::1.
  return v6.is_loopback() || v6.is_link_local() || (b[0] & 0xfe) == 0xfc;
}

std::string CountryOf(const GeoDb* db, const asio::ip::address& addr) {
  // The LAN check runs first, so local addresses get an answer even without a database; otherwise
  // an empty string means either no database or an unknown address.
  if (IsLan(addr)) return "LAN";
  return db ? db->Lookup(Unmap(addr)) : "";
}

}  // namespace core::rules
