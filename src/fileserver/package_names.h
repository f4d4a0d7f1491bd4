// A package's version and kind become folder names below ./file: only texts
// that are one plain folder name on every platform are accepted.
#pragma once

#include <string>

#include "util/error.h"

namespace tenvo::fileserver {

// No error for a plain name: not empty, not "." or "..", no "/" "\" ":" "*"
// "?" '"' "<" ">" "|" or control characters, no trailing dot or blank, no
// Windows device name (CON, NUL, COM1, ...). `what` names the field in the
// error ("版本", "类型").
Error CheckFolderName(const std::string& name, const std::string& what);

}  // namespace tenvo::fileserver
