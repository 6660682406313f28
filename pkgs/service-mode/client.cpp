// The daemon operations over its Unix-domain socket.
#include <chrono>
#include <nlohmann/json.hpp>

#include "pkgs/service-mode/service_mode.h"

namespace servicemode {
namespace {

// The transport dials the socket whatever the URL names; this host only
// makes the URL well formed.
constexpr std::string_view kBaseUrl = "http://orvikd.sock";
constexpr auto kRequestLimit = std::chrono::seconds(10);

using ordered_json = nlohmann::ordered_json;

bool IsSuccess(long status) { return status >= 200 && status < 300; }

// The daemon's envelope {"data": ..., "error": ...}; a body that is not a
// JSON object decodes as an empty envelope.
ordered_json Envelope(const std::string& body) {
  ordered_json parsed = ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  return parsed.is_object() ? parsed : ordered_json::object();
}

}  // namespace

http::Client buildHttpClient(const std::string& socket_path) {
  http::ClientOptions options;
  options.timeout = kRequestLimit;
  options.unix_socket = socket_path;
  return http::BuildRestClient(std::move(options));
}

OrvikService::OrvikService(http::Client client, std::string daemon_program)
    : client_(std::move(client)), daemon_program_(std::move(daemon_program)) {}

errors::Result<http::Response> OrvikService::Send(const std::string& method,
                                                  const std::string& path, const std::string& body,
                                                  std::string_view prefix) {
  http::Request request;
  request.method = method;
  request.url = std::string(kBaseUrl) + path;
  request.body = body;
  if (!body.empty()) request.headers["Content-Type"] = "application/json";
  auto response = client_.Do(request);
  if (!response.ok()) return errors::Trace(errors::Wrap(response.error(), prefix), 1);
  return response;
}

errors::Result<uint64_t> OrvikService::Version() {
  auto response = Send("GET", "/version", "", "get clash version");
  if (!response.ok()) return response.error();
  uint64_t version = 0;
  if (IsSuccess(response->status)) {
    ordered_json data = Envelope(response->body).value("data", ordered_json::object());
    if (data.is_object() && data.contains("version") && data["version"].is_number_unsigned()) {
      version = data["version"].get<uint64_t>();
    }
  }
  if (version != kExpectedVersion) return errors::Trace(errors::Error("version mismatch"));
  return version;
}

errors::Result<bool> OrvikService::Running() {
  auto response = Send("GET", "/clash/", "", "check service running");
  if (!response.ok()) return response.error();
  return response->status != 400;
}

errors::Result<service::ClashData> OrvikService::Data() {
  auto response = Send("GET", "/clash/", "", "get clash info");
  if (!response.ok()) return response.error();
  service::ClashData data;
  if (!IsSuccess(response->status)) return data;
  ordered_json envelope = Envelope(response->body);
  auto it = envelope.find("data");
  if (it == envelope.end() || it->is_null()) return data;
  try {
    it->get_to(data);
  } catch (const nlohmann::json::exception& e) {
    return errors::Trace(errors::Errorf("get clash info: decode reply: {}", e.what()));
  }
  return data;
}

errors::Error OrvikService::Start(const service::ClashData& data) {
  // Whether the daemon managed to start the core shows only when the core
  // answers (WaitClashUp), so the reply is not looked at.
  auto response = Send("POST", "/clash/", ordered_json(data).dump(), "start clash");
  return response.error();
}

errors::Error OrvikService::Stop() { return Send("DELETE", "/clash/", "", "stop clash").error(); }

errors::Error OrvikService::SwitchDnsBlock(const std::string& method, std::string_view prefix) {
  auto response = Send(method, "/dnsblock/", "", prefix);
  if (!response.ok()) return response.error();
  if (response->status < 400) return {};
  ordered_json envelope = Envelope(response->body);
  std::string text;
  if (auto it = envelope.find("error"); it != envelope.end() && it->is_string()) {
    text = it->get<std::string>();
  }
  // An error must never read as empty text, even when the daemon sent none.
  if (text.empty()) text = fmt::format("{}: status {}", prefix, response->status);
  return errors::Trace(errors::Error(text));
}

errors::Error OrvikService::EnableDnsBlock() { return SwitchDnsBlock("PUT", "enable dns block"); }

errors::Error OrvikService::DisableDnsBlock() {
  return SwitchDnsBlock("DELETE", "disable dns block");
}

}  // namespace servicemode
