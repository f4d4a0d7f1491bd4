// Where the tests find the programs and fixture files of this build tree.
//
// The paths are compiled into one source file (locations.cpp) rather than
// into every test source: a compiler cache then serves the test sources of a
// second checkout at another path, whose absolute paths differ.
#pragma once

#include <filesystem>
#include <string>

namespace tenvo::testing {

// The binaries of this build tree: the service, the shop-database server
// (TDS endpoint), the sync-server and vendor simulators; empty where the
// build left the program out.
std::string TenvoSyncBinary();
std::string ShopDbServerBinary();
std::string SyncServerSimBinary();
std::string VendorSimBinary();

// The fixture folders in the source tree: the shop schema and demo data
// (tools/shopdb/fixtures) and the central schema (tools/syncserver/fixtures).
std::filesystem::path ShopDbFixturesDir();
std::filesystem::path SyncServerFixturesDir();
// The fuzz targets' corpora, one folder per target (fuzz/corpus).
std::filesystem::path FuzzCorpusDir();

}  // namespace tenvo::testing
