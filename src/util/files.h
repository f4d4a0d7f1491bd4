// Folders below the working directory that downloads and staged scripts go to.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tenvo::util {

// A folder path is written "/file" or "./file" and always names a
// folder below the working directory: both mean <working directory>/file.

// The folder path as a path relative to the working directory ("/file",
// "./file" and "file" all give "file"; "/" gives an empty path).
std::filesystem::path RelativeFolder(std::string_view path);

// Creates the folder with every missing parent; an existing folder is fine.
// A failure is logged ("无法创建下载缓存目录") and returned.
Error mkDir(const std::string& path);

// True when the status of the file or folder path below the working directory
// can be read, that is it exists ("/file/update.inf" and "./file/update.inf"
// alike; a link counts when its target exists). False on any error.
bool Exists(const std::string& path);

// Replaces the folder target with the folder source: target is deleted with
// everything in it, then source is renamed to target. A missing source gives a
// not-found error and leaves target alone.
Error MoveDir(const std::string& source, const std::string& target);

// Makes sure the folder exists, creating it with its parents (mkDir) when it
// is missing; an existing folder is left as it is.
Error InitFileServer(const std::string& path);

}  // namespace tenvo::util
