// A file the simulator serves itself (a script of a batch, a package): its
// name and bytes, taken from a configuration entry either inline ("content")
// or from a file on disk ("file", relative to the folder of the
// configuration).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "util/error.h"
#include "vendorsim/wire.h"

namespace tenvo::vendorsim {

struct ServedFile {
  std::string name;  // the last segment of its URL, as the client saves it
  std::shared_ptr<const std::string> content;
};

// The file an entry names: {"name": "1_a.sql", "content": "..."} or
// {"file": "scripts/1_a.sql"} (name defaults to the file's own name). No
// file (nullopt) when the entry has neither "content" nor "file". A name must
// be a plain file name: not empty, no "/" or "\", not "." or "..".
Result<std::optional<ServedFile>> ReadServedFile(const Json& entry, const std::filesystem::path& baseDir);

// The whole content of a file on disk.
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

}  // namespace tenvo::vendorsim
