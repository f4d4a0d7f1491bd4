/*
 * Turns one configuration entry into a name and its bytes, held in memory. ReadServedFile checks
 * the shape of the entry first, then takes the bytes from the entry or through ReadWholeFile, and
 * checks the name last. Failures come back in the error half of the result.
 */
#include "vendorsim/served_file.h"

#include <fstream>
#include <sstream>

namespace tenvo::vendorsim {

namespace fs = std::filesystem;

namespace {

bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

}  // namespace

Result<std::string> ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"", Error::New("cannot read " + path.string())};
  std::ostringstream s;
  // An empty file makes this insertion set failbit on s; str() ignores that, so the result is ""
  // without an error.
  s << in.rdbuf();
  return {s.str(), Error()};
}

Result<std::optional<ServedFile>> ReadServedFile(const Json& entry, const fs::path& baseDir) {
  const bool inline_ = entry.contains("content");
  const bool onDisk = entry.contains("file");
  if (!inline_ && !onDisk) return {std::nullopt, Error()};
  if (inline_ && onDisk) return {std::nullopt, Error::New("give \"content\" or \"file\", not both")};
  // Checked up front because the string conversions below throw on a value of another type.
  for (const char* key : {"name", "content", "file"}) {
    if (entry.contains(key) && !entry[key].is_string()) {
      return {std::nullopt, Error::New(std::string("\"") + key + "\" must be a string")};
    }
  }
  ServedFile f;
  if (inline_) {
    f.name = entry.value("name", "");
    f.content = std::make_shared<const std::string>(entry["content"].get<std::string>());
  } else {
    fs::path path = entry["file"].get<std::string>();
    if (path.is_relative()) path = baseDir / path;
    auto [bytes, err] = ReadWholeFile(path);
    if (err) return {std::nullopt, err};
    f.name = entry.value("name", path.filename().string());
    f.content = std::make_shared<const std::string>(std::move(bytes));
  }
  // Runs after both branches, so an inline entry without a name, which defaults to "", is refused
  // here.
  if (!plainName(f.name)) return {std::nullopt, Error::New("\"" + f.name + "\" is not a plain file name")};
  return {std::move(f), Error()};
}

}  // namespace tenvo::vendorsim
