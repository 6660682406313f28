// Country of an IP address, for GEOIP rules.
#pragma once

#include <memory>
#include <string>

#include "core/net/asio.h"

namespace core::rules {

class GeoDb {
 public:
  virtual ~GeoDb() = default;
  // The ISO country code in upper case, or empty when unknown.
  virtual std::string Lookup(const asio::ip::address& addr) const = 0;
};

// A MaxMind-format database ("Country.mmdb"); nullptr when it cannot be read.
std::shared_ptr<GeoDb> OpenMmdb(const std::string& path);
// A legacy country database ("GeoIP.dat"); nullptr when it cannot be read.
std::shared_ptr<GeoDb> OpenLegacyGeoIp(const std::string& path);
// "Country.mmdb" in dir, else "GeoIP.dat" in dir; nullptr when neither opens.
std::shared_ptr<GeoDb> OpenGeoDb(const std::string& dir);

// Private, loopback and link-local addresses.
bool IsLan(const asio::ip::address& addr);
// "LAN" for IsLan addresses, otherwise the database's answer (empty without one).
std::string CountryOf(const GeoDb* db, const asio::ip::address& addr);

}  // namespace core::rules
