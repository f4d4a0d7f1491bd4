/*
 * Turns the package configuration into records and the paths their files are served at.
 * LoadPackages reads and parses the file; ParsePackages then splits each entry into a tenant, an
 * optional served file and the remaining record members, and stops at the first bad one. Record()
 * builds the reply for a given base, using the same Path() for the download URL that the catalog
 * uses as its file key.
 */
#include "vendorsim/packages.h"

namespace tenvo::vendorsim {

namespace fs = std::filesystem;

const char* const kPackageKeys[8] = {"uid",       "clientUID", "kind",     "updateVer",
                                     "updateURL", "updateDate", "checkSum", "updateMessage"};

namespace {

// A record member as path text: a string as it is, anything else as JSON.
std::string pathText(const Json& record, const char* key) {
  // Checked first because operator[] on a const Json must not be given a missing key.
  if (!record.contains(key)) return "";
  const Json& v = record[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

std::string Package::Path() const {
  // A missing member leaves an empty segment: without "kind", version 2.2.2 gives
  // "/packages//2.2.2/NAME".
  return "/packages/" + pathText(record, "kind") + "/" + pathText(record, "updateVer") + "/" +
         (file ? file->name : "");
}

Json Package::Record(const std::string& base) const {
  Json out = Json::object();
  for (const char* key : kPackageKeys) {
    if (record.contains(key)) {
      out[key] = record[key];
    } else {
      out[key] = std::string(key) == "updateDate" ? Json(nullptr) : Json("");
    }
  }
  if (file) {
    out["updateURL"] = ServedURL(base, Path());
  } else if (out["updateURL"].is_string()) {
    // A missing updateURL is "" by now and is resolved as well; a configured value that is not a
    // string, such as null, stays as it is.
    out["updateURL"] = ResolveURL(base, out["updateURL"].get<std::string>());
  }
  // Extra members stay, after the eight keys.
  for (const auto& [key, value] : record.items()) {
    if (!out.contains(key)) out[key] = value;
  }
  return out;
}

Result<std::vector<Package>> ParsePackages(const Json& value, const fs::path& baseDir) {
  const Json* list = &value;
  if (value.is_object() && value.contains("packages")) list = &value["packages"];
  if (!list->is_array()) return {{}, Error::New("packages must be a list or {\"packages\": [...]}")};
  std::vector<Package> out;
  for (const Json& entry : *list) {
    // Each accepted entry has been added to out, so size() + 1 is this entry's position counted
    // from 1.
    const std::string where = "package " + std::to_string(out.size() + 1) + ": ";
    if (!entry.is_object()) return {{}, Error::New(where + "a package must be a JSON object")};
    Package p;
    auto [file, err] = ReadServedFile(entry, baseDir);
    if (err) return {{}, err.Wrap(where)};
    p.file = std::move(file);
    // The tenant code and the members that describe the served file are kept out of the record,
    // since Record() would pass them on to the client as extra members.
    for (const auto& [key, v] : entry.items()) {
      if (key == "tenantcode") {
        if (!v.is_string()) return {{}, Error::New(where + "\"tenantcode\" must be a string")};
        p.tenant = v.get<std::string>();
      } else if (key != "name" && key != "content" && key != "file") {
        p.record[key] = v;
      }
    }
    if (p.file && p.record.contains("updateURL")) {
      return {{}, Error::New(where + "a package has an \"updateURL\" or a file, not both")};
    }
    // Runs after the record is filled, because Path() reads "kind" and "updateVer" from it.
    // Tenants are not compared: the path does not contain them, so equal paths clash even between
    // two tenants.
    for (const Package& other : out) {
      if (p.file && other.file && p.Path() == other.Path()) {
        return {{}, Error::New(where + "another package is served at " + p.Path())};
      }
    }
    out.push_back(std::move(p));
  }
  return {std::move(out), Error()};
}

Result<std::vector<Package>> LoadPackages(const fs::path& file) {
  auto [text, err] = ReadWholeFile(file);
  if (err) return {{}, err};
  // With exceptions turned off by the last argument, malformed text comes back as a discarded
  // value.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return {{}, Error::New(file.string() + " is not JSON")};
  auto [packages, perr] = ParsePackages(value, file.parent_path());
  if (perr) return {{}, perr.Wrap(file.string() + ": ")};
  return {std::move(packages), Error()};
}

}  // namespace tenvo::vendorsim
