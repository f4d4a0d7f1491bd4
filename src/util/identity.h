// Process-wide facts fixed at start-up, before any other thread starts, and only
// read afterwards: the debug switch and the client's identity towards the sync
// server.
#pragma once

#include <string>

namespace tenvo::util {

// The -debug switch: logs to standard output, faster job intervals, local test
// addresses for the script and package services.
extern bool isDebug;

// Tenant code and shop id sent with every RPC; the release of this client that
// the server side publishes (may be empty).
extern std::string CurTenantCode;
extern std::string CurShopID;
extern std::string ServerVer;
// The client's short name as the sync server's start-up greeting gives it; set
// once at start-up, used in alert texts.
extern std::string ClientShortName;

}  // namespace tenvo::util

#include "util/json_decode.h"

namespace tenvo::util {

// The identity as "./config.json" gives it (member "Identity"); empty members
// are filled at start-up from the shop database.
struct IdentityConfig {
  std::string TenantCode;
  std::string ShopID;
  std::string ServerVer;
};
extern IdentityConfig ConfiguredIdentity;

// Decoded like the rest of "./config.json".
Error ApplyIdentity(const OrderedJson& obj, IdentityConfig& target);

}  // namespace tenvo::util
