// The process scope of crash reports (private): user, breadcrumbs, the
// current thread's request, the component of the process-wide client.
#pragma once

#include <deque>
#include <optional>
#include <string>

#include "pkgs/safe/safe.h"

namespace safe::scope {

std::deque<Breadcrumb> Breadcrumbs();
std::optional<RequestInfo>& CurrentRequest();  // thread-local
std::string NewEventId();
std::string Rfc3339Utc(std::chrono::system_clock::time_point tp);

}  // namespace safe::scope
