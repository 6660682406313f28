// Private to the outbound module: constructors of each proxy type.
#pragma once

#include <array>
#include <cstring>

#include "core/config/config.h"
#include "core/outbound/outbound.h"

namespace core::outbound {

std::shared_ptr<Outbound> MakeSocks5(const Json& entry, const Env& env);
std::shared_ptr<Outbound> MakeHttp(const Json& entry, const Env& env);
std::shared_ptr<Outbound> MakeShadowsocks(const Json& entry, const Env& env);
std::shared_ptr<Outbound> MakeTrojan(const Json& entry, const Env& env);
std::shared_ptr<Outbound> MakeDns(const Json& entry, const Env& env);
std::shared_ptr<Outbound> MakeUnsupported(std::string name, std::string type, std::string raw_type);

// "server" and "port" of a proxy entry. Throws config::ConfigError.
proto::SocksAddr ServerOf(const Json& entry, const std::string& name);

}  // namespace core::outbound
