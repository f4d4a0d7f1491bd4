// libFuzzer target: any bytes as what one client sends to the emulator's TDS
// endpoint, served by a session on a fresh copy of a small shop database.
// Built and run by scripts/fuzz (clang), never by the test command; the test
// suite runs the corpus in fuzz/corpus/tds_message through the same code.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/tds_message_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tenvo::fuzz::ShopdbScratch scratch;
  // A conversation longer than this has nothing a shorter one lacks.
  if (size > (size_t{1} << 20)) return 0;
  tenvo::fuzz::ServeTdsConversation(std::string_view(reinterpret_cast<const char*>(data), size), scratch);
  return 0;
}
