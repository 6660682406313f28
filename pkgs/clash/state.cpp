// The stored switches the page reads, and the global-mode choice.
#include "pkgs/clash/clash.h"

namespace clash {

void to_json(nlohmann::ordered_json& j, const CurrentState& state) {
  j = nlohmann::ordered_json{{"globalMode", state.GlobalMode},
                             {"autorun", state.Autorun},
                             {"autoConnect", state.AutoConnect}};
}

struct CurrentState Manager::CurrentState() {
  return {db_->GetGlobalMode(), db_->GetAutorun(), db_->GetAutoConnect()};
}

errors::Error Manager::SetGlobalMode(bool on) { return db_->SetGlobalMode(on); }

}  // namespace clash
