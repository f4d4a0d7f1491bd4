// libFuzzer target: any bytes as a reply of the vendor's REST services.
// Built and run by scripts/fuzz (clang), never by the test command; the test
// suite runs the corpus in fuzz/corpus/rest_reply through the same code.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/rest_reply_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tenvo::fuzz::ReadRestReply(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
