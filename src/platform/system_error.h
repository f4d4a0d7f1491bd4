// The Windows system's text for an error code (GetLastError, WSAGetLastError),
// for the platform layer's error texts. Windows only.
#pragma once

#ifdef _WIN32

#include <string>

namespace tenvo::platform {

// In UTF-8 like the rest of the log (the ANSI form would be GBK on a Chinese
// Windows), without the line break the system ends it with; "error N" where
// the system has no text.
std::string SystemErrorText(unsigned long code);

}  // namespace tenvo::platform

#endif
