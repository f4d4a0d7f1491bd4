// Unpacking a downloaded RAR package into its folder. Entries keep their
// relative paths; an entry that would land outside the folder (an absolute
// path, a ".." segment, a link leading out) fails the whole package.
#pragma once

#include <filesystem>

#include "util/error.h"

namespace tenvo::fileserver {

// Unpacks the RAR archive into folder (created when missing). The error
// names the entry or the archive fault; entries unpacked before a failure
// stay where they are.
Error UnpackRar(const std::filesystem::path& archive, const std::filesystem::path& folder);

}  // namespace tenvo::fileserver
