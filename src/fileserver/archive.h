// Unpacking a downloaded RAR package into its folder, whole or not at all.
// Entries keep their relative paths; an entry that would land outside the
// folder (an absolute path, a ".." segment, a link), a name Windows treats
// specially, a path too long for the platform, a size that does not match
// the entry's data or a package above its size ceiling fails the whole
// package, and the folder is left as it was.
#pragma once

#include <cstdint>
#include <filesystem>

#include "util/error.h"

namespace tenvo::fileserver {

struct UnpackLimits {
  // The most bytes all files of the package may hold together once unpacked.
  std::uint64_t maxTotalBytes;
};

struct UnpackOutcome {
  enum class Kind { kOk, kUnpackFailed, kNoUpdateInf };
  Kind kind = Kind::kOk;
  Error err;  // set unless kind is kOk
};

// Unpacks the RAR archive into a fresh staging folder beside target
// (".<name>.unpacking"), requires a regular file update.inf at its top, moves
// the archive along when it lies inside target, and then puts the staging
// folder in target's place (the earlier target set aside as ".<name>.old"
// and removed). On any failure the staging folder is removed and target,
// the archive included, is left exactly as it was. The working directory is
// never changed.
UnpackOutcome UnpackPackage(const std::filesystem::path& archive, const std::filesystem::path& target,
                            const UnpackLimits& limits);

}  // namespace tenvo::fileserver
