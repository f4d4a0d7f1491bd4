// Who this client is towards the sync server and the vendor's services, and
// the one record of what the service was started with (ServiceOptions): made
// on the main thread during start-up, before the jobs start, and passed by
// reference to what needs it; read-only once the jobs run.
#pragma once

#include <string>

#include "util/json_decode.h"
#include "util/settings.h"

namespace tenvo::util {

// Tenant code and shop id sent with every RPC; the release of this client that
// the server side publishes (may be empty); the client's short name as the
// sync server's start-up greeting gives it, used in alert texts.
struct Identity {
  std::string TenantCode;
  std::string ShopID;
  std::string ServerVer;
  std::string ClientShortName;
};

// What the service runs with: the -debug switch (logs to standard output,
// faster job intervals, local test addresses for the script and package
// services), the identity and the settings.
struct ServiceOptions {
  bool Debug = false;
  util::Identity Identity;
  util::Settings Settings;
};

// The identity as "./config.json" gives it (member "Identity"); empty members
// are filled at start-up from the shop database.
struct IdentityConfig {
  std::string TenantCode;
  std::string ShopID;
  std::string ServerVer;
};

// Decoded like the rest of "./config.json".
Error ApplyIdentity(const OrderedJson& obj, IdentityConfig& target);

}  // namespace tenvo::util
