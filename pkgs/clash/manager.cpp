// The core's lifecycle: working folder, start and stop through the daemon,
// where its controller is.
#include <unistd.h>

#include <filesystem>

#include "pkgs/clash/clash.h"
#include "pkgs/helper/helper.h"
#include "pkgs/logging/logging.h"

namespace clash {
namespace {

// Timeout for every request this manager's REST client sends to the core's controller, so a single
// clashWait probe can block for at most this long.
constexpr auto kControllerLimit = std::chrono::seconds(30);

}  // namespace

void to_json(nlohmann::ordered_json& j, const CredInfo& info) {
  j = nlohmann::ordered_json{{"password", info.Password},
                             {"addr", info.Addr},
                             {"running", info.RunningStatus},
                             {"tunUp", info.TunUp}};
}

// The resources folder is taken as the parent of the Country.mmdb asset path; prepareConfigDir
// copies both geo files from that folder.
BundleFiles DefaultBundleFiles() {
  return {helper::GetSidecarPath("clash"),
          std::filesystem::path(helper::GetAssetsFilePath("Country.mmdb")).parent_path().string()};
}

// The port and password are fixed here, so every Start sends the same pair; the REST client is
// built once and reused by clashWait.
Manager::Manager(std::shared_ptr<database::AppData> db,
                 std::shared_ptr<servicemode::Service> service, uint16_t port, std::string password,
                 BundleFiles bundle)
    : db_(std::move(db)),
      service_mode_(std::move(service)),
      client_(http::BuildRestClient({.timeout = kControllerLimit})),
      management_password_(std::move(password)),
      management_port_(port),
      bundle_(std::move(bundle)),
      tun_settings_(DefaultTunSettings()) {}

// Recomputed on each call as the data path plus "config"; fails only when the data path itself
// cannot be found.
errors::Result<std::string> Manager::configDir() const {
  auto data = helper::GetDataPath();
  if (!data.ok()) return data.error();
  return (std::filesystem::path(*data) / "config").string();
}

// Runs before every start: the folder must exist before the daemon is told to use it, and the geo
// copies are refreshed each time.
errors::Error Manager::prepareConfigDir() const {
  auto dir = configDir();
  if (!dir.ok()) return dir.error();
  std::error_code ec;
  // Mode 0777 less the umask, as any folder the user makes.
  std::filesystem::create_directories(*dir, ec);
  if (ec) return errors::Errorf("mkdir {}: {}", *dir, ec.message());
  // A missing geo file only weakens GEOIP rules; the core still starts.
  for (const char* name : {"Country.mmdb", "GeoIP.dat"}) {
    std::filesystem::path from = std::filesystem::path(bundle_.resources) / name;
    (void)helper::CopyFile(from.string(), (std::filesystem::path(*dir) / name).string());
  }
  return {};
}

std::string Manager::getBinaryFile() const { return bundle_.core_binary; }

// The stored profile, or kDefaultProfile when none is stored, is rewritten before sending; the
// default becomes "rules:\n  - MATCH,DIRECT\nmode: Rule\n".
errors::Error Manager::Start() {
  if (auto err = prepareConfigDir()) return err;
  auto dir = configDir();
  if (!dir.ok()) return dir.error();
  std::filesystem::path folder(*dir);
  std::string profile = db_->Read(database::kLatestConfigKey);
  if (profile.empty()) profile = kDefaultProfile;

  service::ClashData data;
  data.BinaryPath = getBinaryFile();
  data.ConfigDir = folder.string();
  data.ConfigFile = (folder / "config.yaml").string();
  data.LogFile = (folder / "core.log").string();
  // The daemon records this pid with the core, and the end-to-end test kills the recorded process
  // and expects the daemon to stop the core.
  data.Process = ::getpid();
  data.Profile = updateClashProfile(profile);
  data.ManagementPort = management_port_;
  data.ManagementPassword = management_password_;
  return service_mode_->Start(data);
}

errors::Error Manager::Stop() { return service_mode_->Stop(); }

// True whenever the daemon answers, even when it reports that no core is running, because only
// ok() is checked.
bool Manager::Ping() { return service_mode_->Running().ok(); }

// The version value is dropped; only a failed query shows up.
errors::Error Manager::Version() { return service_mode_->Version().error(); }

// Fails if either daemon query fails; with no core the daemon's record gives port 0 and an empty
// password.
errors::Result<CredInfo> Manager::GetClashInfo() {
  auto running = service_mode_->Running();
  if (!running.ok()) return running.error();
  auto data = service_mode_->Data();
  if (!data.ok()) return data.error();
  // The daemon's record, not our own port and secret: it tells what runs.
  CredInfo info;
  info.Password = data->ManagementPassword;
  info.Addr = fmt::format("http://127.0.0.1:{}", data->ManagementPort);
  info.RunningStatus = *running;
  info.TunUp = tun_up_.load();
  return info;
}

http::Request Manager::ControllerRequest(const std::string& method, const std::string& url,
                                         const std::string& password) const {
  http::Request request;
  request.method = method;
  request.url = url;
  request.headers["Authorization"] = "Bearer " + password;
  return request;
}

// Built from this manager's own port, unlike GetClashInfo, which uses the daemon's record.
std::string Manager::ControllerBase() const {
  return fmt::format("http://127.0.0.1:{}", management_port_);
}

// One probe with no retry here; any transport failure is wrapped as "wait clash up".
errors::Error Manager::clashWait() {
  auto info = GetClashInfo();
  if (!info.ok()) return info.error();
  // Any reply, even 401, means the controller is up.
  auto reply = client_.Do(ControllerRequest("GET", info->Addr, info->Password));
  if (!reply.ok()) return errors::Trace(errors::Wrap(reply.error(), "wait clash up"));
  return {};
}

}  // namespace clash
