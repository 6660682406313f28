/*
 * Maps controller HTTP requests onto engine operations. Route runs ParseTarget to get decoded path
 * segments and a query map, then dispatches on the first segment, the segment count and the
 * method. Each handler answers with JSON through JsonResponse or Message, or with NoContent after
 * a change. The delay handlers are coroutines that await measurements. /traffic and /logs hand the
 * connection to StreamTraffic or StreamLogs and return nullopt, so the caller writes nothing more.
 * Configuration replacement takes YAML either inline or from a file under the working folder, and
 * turns ConfigError into 400.
 */
#include "core/controller/routes.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/group/group.h"
#include "core/log/log.h"

namespace core::controller {
namespace {

using engine::Engine;
using outbound::Outbound;

// Empty path segments are never stored, so "//configs/" yields the same segments as "/configs".
struct Target {
  std::vector<std::string> segments;  // decoded
  std::map<std::string, std::string> query;
};

// Example: "/proxies/a%20b/delay?url=x&timeout=500" gives the segments ["proxies", "a b", "delay"]
// and the query {url: "x", timeout: "500"}. Start at 1 skips the first character, which is taken
// to be the leading slash.
std::optional<Target> ParseTarget(std::string_view target) {
  Target t;
  std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!seg.empty()) {
      auto decoded = UrlDecode(seg);
      // One broken escape anywhere rejects the whole target, and Route answers it with 400 "bad
      // path".
      if (!decoded) return std::nullopt;
      t.segments.push_back(*decoded);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
      std::size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      std::size_t eq = pair.find('=');
      std::string key(pair.substr(0, eq));
      // A query key written without "=" gets an empty value.
      std::string value(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
      // '+' becomes a space only in values, and before decoding, so "%2B" still decodes to a
      // literal '+'.
      std::replace(value.begin(), value.end(), '+', ' ');
      auto k = UrlDecode(key), v = UrlDecode(value);
      if (!k || !v) return std::nullopt;
      // A repeated key keeps its last value.
      t.query[*k] = *v;
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  return t;
}

Response Message(http::status status, std::string message) {
  return JsonResponse(status, {{"message", std::move(message)}});
}

// The 11 is HTTP/1.1. Session later overwrites the version with the request's.
Response NoContent() { return Response{http::status::no_content, 11}; }

// Every proxy reports its name, type, UDP support and delay history. "now" and "all" are added
// only when the outbound is a group::Group.
Json ProxyJson(const Outbound& out) {
  Json j = Json::object();
  j["name"] = out.name();
  j["type"] = out.type();
  j["udp"] = out.SupportsUdp();
  Json history = Json::array();
  for (const auto& h : out.History()) history.push_back({{"time", h.time}, {"delay", h.delay}});
  j["history"] = history;
  if (auto* g = dynamic_cast<const group::Group*>(&out)) {
    j["now"] = g->Now();
    j["all"] = g->All();
  }
  return j;
}

Json ConfigsJson(const Engine& e) {
  const auto& c = e.config();
  Json tun = c.tun;
  // The copied tun section has its "enable" replaced by the live state from TunUp instead of the
  // configured value.
  tun["enable"] = e.TunUp();
  // redir-port and tproxy-port are always reported as 0.
  return {{"port", c.port},
          {"socks-port", c.socks_port},
          {"redir-port", 0},
          {"tproxy-port", 0},
          {"mixed-port", c.mixed_port},
          {"allow-lan", c.allow_lan},
          {"bind-address", c.bind_address},
          {"mode", config::ModeName(c.mode)},
          {"log-level", log::LevelName(c.log_level)},
          {"ipv6", c.ipv6},
          {"unified-delay", c.unified_delay},
          {"tun", tun},
          {"dns", c.dns}};
}

Json ConnectionsJson(Engine& e) {
  // The totals are read before the connection list is taken, so the two come from separate
  // moments.
  auto totals = e.tunnel().table().totals();
  Json list = Json::array();
  for (const auto& t : e.tunnel().table().List()) {
    const Metadata& md = t->metadata;
    list.push_back({{"id", t->id()},
                    {"metadata",
                     {{"network", NetworkName(md.network)},
                      {"type", InboundTypeName(md.type)},
                      {"sourceIP", md.src_ip.to_string()},
                      {"destinationIP", md.dst_ip ? md.dst_ip->to_string() : ""},
                      {"sourcePort", std::to_string(md.src_port)},
                      {"destinationPort", std::to_string(md.dst_port)},
                      {"host", md.host},
                      {"dnsMode", "normal"},
                      {"processPath", ""}}},
                    {"upload", t->upload.load()},
                    {"download", t->download.load()},
                    {"start", t->start},
                    {"chains", t->chains},
                    {"rule", t->rule},
                    {"rulePayload", t->rule_payload}});
  }
  return {
      {"downloadTotal", totals.download}, {"uploadTotal", totals.upload}, {"connections", list}};
}

// Accepts 1 to 60000 milliseconds. "0" and "abc" give nullopt, the latter because stoi throws.
// stoi stops at the first non-digit, so "500ms" is read as 500.
std::optional<int> TimeoutMs(const Target& t) {
  auto it = t.query.find("timeout");
  if (it == t.query.end()) return std::nullopt;
  try {
    int v = std::stoi(it->second);
    if (v <= 0 || v > 60000) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

awaitable<Response> ProxyDelay(Engine& e, const Target& t, const std::string& name) {
  auto out = e.Find(name);
  if (!out) co_return Message(http::status::not_found, "resource not found");
  auto timeout = TimeoutMs(t);
  auto url = t.query.find("url");
  if (!timeout || url == t.query.end() || url->second.empty()) {
    co_return Message(http::status::bad_request, "url and timeout (milliseconds) are required");
  }
  // delay is 0 when the measurement failed or timed out.
  int delay = co_await outbound::MeasureDelay(out, url->second, std::chrono::milliseconds(*timeout),
                                              e.config().unified_delay);
  // The delay is recorded before the zero check, so a failed test also enters the proxy's history.
  out->RecordDelay(delay);
  if (delay == 0) co_return Message(http::status::gateway_timeout, "Timeout");
  co_return JsonResponse(http::status::ok, {{"delay", delay}});
}

awaitable<Response> GroupDelay(Engine& e, const Target& t, const std::string& name) {
  auto g = std::dynamic_pointer_cast<group::Group>(e.Find(name));
  if (!g) co_return Message(http::status::not_found, "resource not found");
  auto timeout = TimeoutMs(t);
  auto url = t.query.find("url");
  if (!timeout || url == t.query.end() || url->second.empty()) {
    co_return Message(http::status::bad_request, "url and timeout (milliseconds) are required");
  }
  // The body lists only members that have an entry in delays. The ordered_json keeps them in the
  // group's member order.
  auto delays = co_await group::TestMembers(
      g->members(), url->second, std::chrono::milliseconds(*timeout), e.config().unified_delay);
  Json body = Json::object();
  for (const auto& m : g->members()) {
    if (auto it = delays.find(m->name()); it != delays.end()) body[m->name()] = it->second;
  }
  co_return JsonResponse(http::status::ok, body);
}

Response SelectProxy(Engine& e, const Request& req, const std::string& name) {
  auto out = e.Find(name);
  if (!out) return Message(http::status::not_found, "resource not found");
  // Only a Selector accepts a chosen member. Other groups and plain proxies get 400.
  auto* sel = dynamic_cast<group::Selector*>(out.get());
  if (!sel) return Message(http::status::bad_request, "only a Selector group can be set");
  // With exceptions disabled, malformed JSON parses to a discarded value, which fails is_object
  // and gives 400 rather than throwing.
  Json body = Json::parse(req.body(), nullptr, false);
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
    return Message(http::status::bad_request, "body must be {\"name\": member}");
  }
  std::string member = body["name"];
  if (!sel->Select(member)) {
    return Message(http::status::bad_request, "\"" + member + "\" is not a member of " + name);
  }
  log::Infof("group {} selected {}", name, member);
  return NoContent();
}

// Reads a profile named in PUT /configs; only files inside the working folder.
std::string ReadProfilePath(const Engine& e, const std::string& path) {
  namespace fs = std::filesystem;
  // weakly_canonical resolves ".." and symbolic links in the existing part of each path, so the
  // prefix test below compares resolved paths.
  fs::path home = fs::weakly_canonical(e.options().home_dir);
  fs::path p = fs::weakly_canonical(fs::path(path).is_absolute() ? fs::path(path) : home / path);
  // The check is component by component, so "/srv/clash2" does not count as inside "/srv/clash".
  // Example: with home "/srv/clash", the path "../etc/x" resolves to "/srv/etc/x"; the comparison
  // stops at "clash", and the request is refused.
  auto [h, _] = std::mismatch(home.begin(), home.end(), p.begin(), p.end());
  if (h != home.end()) throw config::ConfigError("path: must be inside the working folder");
  std::ifstream in(p, std::ios::binary);
  if (!in) throw config::ConfigError("path: cannot read " + p.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Response PutConfigs(Engine& e, const Request& req) {
  Json body = Json::parse(req.body(), nullptr, false);
  if (!body.is_object()) return Message(http::status::bad_request, "body must be a JSON object");
  try {
    std::string yaml;
    // A non-empty "payload" string wins. An empty one falls through to "path".
    if (body.contains("payload") && body["payload"].is_string() &&
        !body["payload"].get<std::string>().empty()) {
      yaml = body["payload"];
    } else if (body.contains("path") && body["path"].is_string()) {
      yaml = ReadProfilePath(e, body["path"]);
    } else {
      return Message(http::status::bad_request, "payload: required");
    }
    // Parsing and applying share one try block, so a ConfigError from either becomes a 400
    // carrying its message.
    e.Apply(config::Parse(yaml));
  } catch (const config::ConfigError& err) {
    log::Warnf("configuration refused: {}", err.what());
    return Message(http::status::bad_request, err.what());
  }
  log::Infof("configuration replaced");
  return NoContent();
}

Response PatchConfigs(Engine& e, const Request& req) {
  Json body = Json::parse(req.body(), nullptr, false);
  if (!body.is_object()) return Message(http::status::bad_request, "body must be a JSON object");
  try {
    // The whole body object goes to Patch, which decides which fields it takes. Its ConfigError
    // becomes 400.
    e.Patch(body);
  } catch (const config::ConfigError& err) {
    return Message(http::status::bad_request, err.what());
  }
  return NoContent();
}

Response Rules(Engine& e) {
  Json list = Json::array();
  // The snapshot is held while its rules are read. A snapshot without rules yields an empty list.
  auto snap = e.tunnel().snapshot();
  if (snap->rules) {
    for (const auto& r : snap->rules->rules()) {
      list.push_back(
          {{"type", rules::RuleTypeName(r.type)}, {"payload", r.payload}, {"proxy", r.target}});
    }
  }
  return JsonResponse(http::status::ok, {{"rules", list}});
}

}  // namespace

// Each branch needs an exact segment count and method. Anything unmatched, such as POST /configs
// or GET /proxies/a/b, ends in the 404 at the bottom.
awaitable<std::optional<Response>> Route(Context& ctx, const Request& req) {
  auto target_text = req.target();
  auto parsed = ParseTarget(std::string_view(target_text.data(), target_text.size()));
  if (!parsed) co_return Message(http::status::bad_request, "bad path");
  const Target& t = *parsed;
  const auto& s = t.segments;
  Engine& e = ctx.engine;
  auto m = req.method();
  using V = http::verb;
  std::string head = s.empty() ? "" : s[0];

  // GET on "/" or on an empty path answers a fixed greeting.
  if (s.empty() && m == V::get) co_return JsonResponse(http::status::ok, {{"hello", "clash"}});
  if (head == "version" && s.size() == 1 && m == V::get) {
    co_return JsonResponse(http::status::ok,
                           {{"version", std::string(engine::kVersion)}, {"premium", false}});
  }
  if (head == "configs" && s.size() == 1) {
    if (m == V::get) co_return JsonResponse(http::status::ok, ConfigsJson(e));
    if (m == V::patch) co_return PatchConfigs(e, req);
    if (m == V::put) co_return PutConfigs(e, req);
  }
  if (head == "proxies") {
    if (s.size() == 1 && m == V::get) {
      Json all = Json::object();
      for (const auto& out : e.proxies()) all[out->name()] = ProxyJson(*out);
      co_return JsonResponse(http::status::ok, {{"proxies", all}});
    }
    if (s.size() == 2 && m == V::get) {
      auto out = e.Find(s[1]);
      if (!out) co_return Message(http::status::not_found, "resource not found");
      co_return JsonResponse(http::status::ok, ProxyJson(*out));
    }
    if (s.size() == 2 && m == V::put) co_return SelectProxy(e, req, s[1]);
    // Only GET /proxies/{name}/delay is served here; any other third segment falls through to 404.
    if (s.size() == 3 && s[2] == "delay" && m == V::get) co_return co_await ProxyDelay(e, t, s[1]);
  }
  if (head == "group") {
    if (s.size() == 1 && m == V::get) {
      Json list = Json::array();
      for (const auto& out : e.proxies()) {
        if (dynamic_cast<group::Group*>(out.get())) list.push_back(ProxyJson(*out));
      }
      co_return JsonResponse(http::status::ok, {{"proxies", list}});
    }
    if (s.size() == 2 && m == V::get) {
      auto g = std::dynamic_pointer_cast<group::Group>(e.Find(s[1]));
      if (!g) co_return Message(http::status::not_found, "resource not found");
      co_return JsonResponse(http::status::ok, ProxyJson(*g));
    }
    if (s.size() == 3 && s[2] == "delay" && m == V::get) co_return co_await GroupDelay(e, t, s[1]);
  }
  if (head == "connections") {
    if (s.size() == 1 && m == V::get) co_return JsonResponse(http::status::ok, ConnectionsJson(e));
    if (s.size() == 1 && m == V::delete_) {
      e.tunnel().table().CloseAll();
      co_return NoContent();
    }
    if (s.size() == 2 && m == V::delete_) {
      // Close returns false for an unknown connection id, which becomes 404.
      if (!e.tunnel().table().Close(s[1]))
        co_return Message(http::status::not_found, "resource not found");
      co_return NoContent();
    }
  }
  if (head == "rules" && s.size() == 1 && m == V::get) co_return Rules(e);
  if (head == "traffic" && s.size() == 1 && m == V::get) {
    // The stream owns the connection until the client goes away. nullopt tells Session not to
    // write a response.
    co_await StreamTraffic(ctx, req);
    co_return std::nullopt;
  }
  if (head == "logs" && s.size() == 1 && m == V::get) {
    // The level defaults to "info". An unknown name is refused before any stream starts.
    auto level = log::ParseLevel(t.query.count("level") ? t.query.at("level") : "info");
    if (!level) co_return Message(http::status::bad_request, "unknown level");
    co_await StreamLogs(ctx, req, *level);
    co_return std::nullopt;
  }
  co_return Message(http::status::not_found, "resource not found");
}

}  // namespace core::controller
