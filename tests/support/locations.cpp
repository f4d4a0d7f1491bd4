#include "support/locations.h"

namespace tenvo::testing {

namespace {

// Empty where the build left the program out (TENVO_BUILD_TOOLS=OFF).
std::string orEmpty(const char* path) { return path ? path : ""; }

}  // namespace

#ifndef TENVO_SYNC_BINARY
#define TENVO_SYNC_BINARY nullptr
#endif
#ifndef TENVO_SHOPDB_SERVER_BINARY
#define TENVO_SHOPDB_SERVER_BINARY nullptr
#endif
#ifndef TENVO_SYNCSERVER_SIM_BINARY
#define TENVO_SYNCSERVER_SIM_BINARY nullptr
#endif
#ifndef TENVO_VENDOR_SIM_BINARY
#define TENVO_VENDOR_SIM_BINARY nullptr
#endif

std::string TenvoSyncBinary() { return orEmpty(TENVO_SYNC_BINARY); }
std::string ShopDbServerBinary() { return orEmpty(TENVO_SHOPDB_SERVER_BINARY); }
std::string SyncServerSimBinary() { return orEmpty(TENVO_SYNCSERVER_SIM_BINARY); }
std::string VendorSimBinary() { return orEmpty(TENVO_VENDOR_SIM_BINARY); }

std::filesystem::path ShopDbFixturesDir() { return TENVO_SOURCE_DIR "/tools/shopdb/fixtures"; }
std::filesystem::path SyncServerFixturesDir() {
  return TENVO_SOURCE_DIR "/tools/syncserver/fixtures";
}

}  // namespace tenvo::testing
