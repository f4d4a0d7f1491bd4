// The upgrade-notice chat: every alert of the schema upgrade goes there, on a
// thread of its own, with the tenant named by the client's short name and
// tenant code.
#pragma once

#include <string>

#include "util/alert.h"
#include "util/identity.h"

namespace tenvo::migrate {

// The tenant as alerts name it: the short name followed directly by the code.
inline std::string TenantSlot(const util::Identity& id) { return id.ClientShortName + id.TenantCode; }

inline void PostUpgradeAlert(const util::ServiceOptions& options, const std::string& text) {
  util::PostAlert(options.Settings, options.Settings.UpgradeChatID, text);
}

}  // namespace tenvo::migrate
