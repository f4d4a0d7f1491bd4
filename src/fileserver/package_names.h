// A package's version and kind become folder names below ./file, and the
// entries of its archive file and folder names: only texts that are one plain
// name on every platform are accepted.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace tenvo::fileserver {

// No error for a plain name: not empty, not "." or "..", no "/" "\" ":" "*"
// "?" '"' "<" ">" "|" or control characters, no trailing dot or blank, no
// Windows device name (CON, NUL, COM1, ...). `what` names the field in the
// error ("版本", "类型").
Error CheckFolderName(const std::string& name, const std::string& what);

// Why name is not one plain file or folder name by the rules above ("含有字符
// \":\"", "是 Windows 的设备名", ...), or an empty text when it is one.
std::string WhyNotPlainName(std::string_view name);

}  // namespace tenvo::fileserver
