// The published package list: per tenant, the records of the software
// packages the vendor publishes (the front-end program's server package, this
// client, others), each with the URL its file is downloaded from. Every
// record of a reply carries the eight keys of a package record; the
// simulator may serve the package file itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "vendorsim/served_file.h"
#include "vendorsim/wire.h"

namespace tenvo::vendorsim {

// The keys of a package record, in the order the service writes them.
extern const char* const kPackageKeys[8];

struct Package {
  std::optional<std::string> tenant;  // listed for this tenant code only; every tenant when unset
  Json record = Json::object();       // the record as configured (the eight keys and any extra)
  std::optional<ServedFile> file;     // served at Path() when set

  // "/packages/KIND/VERSION/NAME" (not encoded).
  std::string Path() const;
  // The record of a reply: the configured members, missing keys as "" (null
  // for updateDate), updateURL the served file's URL under base, or the
  // configured one resolved against base.
  Json Record(const std::string& base) const;
};

// Packages from a JSON value: {"packages": [entry, ...]} or the bare list.
// An entry is a package record plus, optionally, "tenantcode" and the served
// file ("name" + "content", or "file" relative to baseDir):
//   {"tenantcode": "T100", "uid": "u1", "kind": "Tenvo", "updateVer": "2.2.2",
//    "file": "tenvo-sync.exe", "checkSum": "...", "updateMessage": "..."}
// A package without a served file hands out its "updateURL" as configured.
Result<std::vector<Package>> ParsePackages(const Json& value, const std::filesystem::path& baseDir);

// Packages from a JSON file as above.
Result<std::vector<Package>> LoadPackages(const std::filesystem::path& file);

}  // namespace tenvo::vendorsim
