// libFuzzer target: any bytes as a T-SQL batch sent to the SQL Server
// emulator, run on a fresh copy of a small shop database. Built and run by
// scripts/fuzz (clang), never by the test command; the test suite runs the
// corpus in fuzz/corpus/tsql through the same code.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/tsql_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tenvo::fuzz::ShopdbScratch scratch;
  tenvo::fuzz::RunTsql(std::string_view(reinterpret_cast<const char*>(data), size), scratch);
  return 0;
}
