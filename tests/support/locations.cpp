/*
 * Returns the paths that the build passes in as macros, without checking that anything exists at
 * them.
 */
#include "support/locations.h"

namespace tenvo::testing {

std::string TenvoSyncBinary() { return TENVO_SYNC_BINARY; }
std::string ShopDbServerBinary() { return TENVO_SHOPDB_SERVER_BINARY; }
std::string SyncServerSimBinary() { return TENVO_SYNCSERVER_SIM_BINARY; }
std::string VendorSimBinary() { return TENVO_VENDOR_SIM_BINARY; }

// The suffix joins by literal concatenation, so TENVO_SOURCE_DIR must expand to a string literal.
std::filesystem::path ShopDbFixturesDir() { return TENVO_SOURCE_DIR "/tools/shopdb/fixtures"; }
std::filesystem::path SyncServerFixturesDir() {
  return TENVO_SOURCE_DIR "/tools/syncserver/fixtures";
}
std::filesystem::path FuzzCorpusDir() { return TENVO_SOURCE_DIR "/fuzz/corpus"; }

}  // namespace tenvo::testing
