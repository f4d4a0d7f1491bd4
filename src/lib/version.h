// This program's release.
#pragma once

namespace tenvo::lib {

inline constexpr const char* Version = "2.2.1";

}  // namespace tenvo::lib
