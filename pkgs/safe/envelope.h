// Sentry envelopes (private): one event item plus its attachments.
#pragma once

#include <string>

#include "pkgs/safe/safe.h"

namespace safe {

// The envelope text for one event JSON and its attachments.
std::string BuildEnvelope(const nlohmann::json& event, const std::vector<Attachment>& attachments,
                          const std::string& dsn);

}  // namespace safe
