// Changing the running core's configuration over its REST controller.
#include <chrono>

#include "pkgs/clash/clash.h"
#include "pkgs/logging/logging.h"
#include "pkgs/safe/safe.h"

namespace clash {
namespace {

using nlohmann::ordered_json;

// The per-request time limit of the client that PatchConfig builds.
constexpr auto kControllerLimit = std::chrono::seconds(30);

// Strips spaces, tabs, CRs and LFs at both ends; text that is all whitespace gives "".
std::string Trim(const std::string& s) {
  size_t begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of(" \t\r\n") - begin + 1);
}

// The body of "POST /api/clash/config".
struct postConfigRequest {
  std::string Config;
};
void from_json(const ordered_json& j, postConfigRequest& r) {
  // A missing or null "config" leaves Config empty instead of failing the parse.
  if (auto it = j.find("config"); it != j.end() && !it->is_null()) it->get_to(r.Config);
}

}  // namespace

std::string Manager::updateClashProfile(std::string_view profile) {
  // With TUN off, the profile is rewritten without TUN keys. With TUN on, a copy of the shared
  // settings is used, and its keys replace the profile's own.
  if (!tun_up_.load()) return RewriteProfile(profile, nullptr);
  json::JSON tun = TunSettings();
  return RewriteProfile(profile, &tun);
}

// Returns a copy, so callers use it after the lock is released even while a switch-on changes
// tun_settings_.
json::JSON Manager::TunSettings() const {
  std::lock_guard lock(tun_mu_);
  return tun_settings_;
}

errors::Error Manager::UpdateConfig(const json::JSON& patch) {
  http::Request request =
      ControllerRequest("PATCH", ControllerBase() + "/configs", management_password_);
  request.body = patch.dump();
  request.headers["Content-Type"] = "application/json";
  auto reply = client_.Do(request);
  if (!reply.ok()) return reply.error();
  // Only transport failures become errors here. A refusal is reported to the safe hub with the
  // core's reply body as the message, and the call still succeeds.
  if (reply->status >= 400) {
    // The core refused part of the patch; callers notice through /configs.
    safe::Event event;
    event.level = "error";
    event.message = reply->body;
    event.tags["error"] = "clash.start.resp_error";
    safe::Hub().Capture(std::move(event));
  }
  return {};
}

errors::Result<RemoteConfig> Manager::GetRemoteConfig() {
  auto reply =
      client_.Do(ControllerRequest("GET", ControllerBase() + "/configs", management_password_));
  if (!reply.ok()) return reply.error();
  RemoteConfig config;
  // A non-2xx reply is not an error. It yields the defaults, TUN off and port 0, which makes
  // EnableTun fail with tun_not_enabled.
  if (reply->status < 200 || reply->status >= 300) return config;
  ordered_json body = ordered_json::parse(reply->body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return errors::Errorf("decode clash configs: not a JSON object");
  if (auto tun = body.find("tun"); tun != body.end() && tun->is_object()) {
    auto enable = tun->find("enable");
    // Enabled only when "tun" is an object whose "enable" is a JSON true; the string "true" counts
    // as off.
    config.Tun.Enabled = enable != tun->end() && enable->is_boolean() && enable->get<bool>();
  }
  if (auto port = body.find("mixed-port"); port != body.end() && port->is_number_integer()) {
    config.MixedPort = port->get<int64_t>();
  }
  return config;
}

errors::Error Manager::EnableTun() {
  // switch_mu_ is held across the whole switch, controller calls included. tun_mu_ covers only the
  // change to the shared settings.
  std::lock_guard serial(switch_mu_);
  json::JSON patch;
  {
    std::lock_guard lock(tun_mu_);
    // The chosen device is written into the shared settings, so later profile rewrites carry the
    // same name. The patch sent is a copy of all the settings, not only the device.
    patch = PatchTunConfig(tun_settings_, choose_device_());
  }
  if (auto err = UpdateConfig(patch)) return err;
  auto remote = GetRemoteConfig();
  if (!remote.ok()) return remote.error();
  // The core's own report decides the outcome. A patch the core answered but did not apply still
  // fails here, and tun_up_ stays false.
  if (!remote->Tun.Enabled) return errors::Error("error.start.tun_not_enabled");
  // A DNS blocking failure is only logged, and TUN still counts as up.
  if (auto err = service_mode_->EnableDnsBlock()) logging::Infof("start dnsblock error: {}", err);
  tun_up_.store(true);
  return {};
}

errors::Error Manager::DisableTun() {
  std::lock_guard serial(switch_mu_);
  // Only "tun" -> "enable" is sent, so the stored device and the other settings stay for the next
  // switch-on.
  if (auto err = UpdateConfig({{"tun", {{"enable", false}}}})) return err;
  if (auto err = service_mode_->DisableDnsBlock()) logging::Infof("stop dnsblock error: {}", err);
  tun_up_.store(false);
  return {};
}

errors::Error Manager::ReplaceConfig(const json::JSON& config) {
  // Unlike PatchConfig, this does not check RunningStatus. With no core, the PUT itself fails, and
  // the error begins "clash replace config request".
  auto info = GetClashInfo();
  if (!info.ok()) return info.error();
  std::string yaml;
  try {
    yaml = EncodeProfile(config);
  } catch (const std::exception& e) {
    return errors::Trace(errors::Errorf("encode config: {}", e.what()));
  }
  http::Request request =
      ControllerRequest("PUT", fmt::format("{}/configs", info->Addr), info->Password);
  // The core receives the YAML text wrapped as {"payload": ...}.
  request.body = ordered_json{{"payload", yaml}}.dump();
  request.headers["Content-Type"] = "application/json";
  auto reply = client_.Do(request);
  if (!reply.ok())
    return errors::Trace(errors::Wrap(reply.error(), "clash replace config request"));
  if (reply->status < 400) return {};
  // The core's "message" string becomes the error text. A body that is not such an object leaves
  // "patch config: " with nothing after it.
  ordered_json body = ordered_json::parse(Trim(reply->body), nullptr, false);
  std::string message;
  if (body.is_object() && body.contains("message") && body["message"].is_string()) {
    message = body["message"].get<std::string>();
  }
  return errors::Errorf("patch config: {}", message);
}

errors::Error Manager::PatchConfig(const json::JSON& patch) {
  auto info = GetClashInfo();
  if (!info.ok()) return info.error();
  // No core: nothing to patch, and that is no failure.
  if (!info->RunningStatus) return {};
  // Builds a fresh client with the Bearer secret as a default header, instead of client_ and
  // ControllerRequest as UpdateConfig uses.
  http::Client client = http::BuildRestClient(
      {.timeout = kControllerLimit, .headers = {{"Authorization", "Bearer " + info->Password}}});
  http::Request request;
  request.method = "PATCH";
  request.url = info->Addr + "/configs";
  request.body = patch.dump();
  request.headers["Content-Type"] = "application/json";
  // Returns only the request's error; the reply itself is discarded.
  return client.Do(request).error();
}

api::HandlerError Manager::RouteConfig(api::Context& c) {
  auto body = api::ParseBody<postConfigRequest>(c);
  if (!body.ok()) return api::WithEmptyResponse(c, body.error());
  // The profile is rewritten before decoding, so what is sent has "mode" set to Rule and the port
  // keys removed.
  std::string rewritten = updateClashProfile(body->Config);
  json::JSON config;
  try {
    config = DecodeProfile(rewritten);
  } catch (const std::exception& e) {
    // Text that is not a YAML mapping passes RewriteProfile unchanged and makes DecodeProfile
    // throw; in that case nothing is stored.
    return errors::Trace(errors::Errorf("decode profile: {}", e.what()));
  }
  auto started = std::chrono::steady_clock::now();
  errors::Error err = ReplaceConfig(config);
  logging::Infof("ReplaceConfig took {}",
                 FormatDuration(std::chrono::steady_clock::now() - started));
  // Stored even when no core took it: the next start uses it.
  (void)db_->Write(database::kLatestConfigKey, body->Config);
  // An empty error gives 204 No Content. The e2e test shows a failed replace answering 400 with
  // the error text.
  return api::WithEmptyResponse(c, err);
}

}  // namespace clash
