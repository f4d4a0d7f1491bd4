// The checksum published with a package: SHA-256 as 64 hexadecimal digits,
// or MD5 as 32, letter case ignored. Any other text cannot be checked, and a
// package that cannot be checked is not applied.
#pragma once

#include <filesystem>
#include <string>

#include "util/error.h"

namespace tenvo::fileserver {

// No error when the file's digest equals checkSum; otherwise an error that
// says which: unreadable file, unknown checksum form, or a mismatch (with
// both digests).
Error VerifyCheckSum(const std::filesystem::path& file, const std::string& checkSum);

}  // namespace tenvo::fileserver
