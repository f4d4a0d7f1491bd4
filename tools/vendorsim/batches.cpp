/*
 * Turns a JSON list of script batches, or a folder tree of SQL files, into batch objects, and
 * builds the JSON reply for each. A folder is first reduced to the same JSON form as a written
 * entry, so both sources pass through one parser and its checks. Versions are defaulted from file
 * names and batch limits, then overridden by explicit members. Loading stops at the first error
 * and returns no batches. The order of a batch's scripts matters afterwards, because the reply
 * takes its lowest and highest version from the first and last script.
 */
#include "vendorsim/batches.h"

#include <algorithm>
#include <cctype>

#include "vendorsim/version_number.h"

namespace tenvo::vendorsim {

namespace fs = std::filesystem;

namespace {

// Runner order: a name's leading digits as a number (compared without
// leading zeros, by length then text, so any length works); names with
// digits first; ties and names without digits by the whole name.
bool runnerOrder(const std::string& a, const std::string& b) {
  // "2_a.sql" sorts before "10_b.sql" because "2" is shorter than "10"; "02_a.sql" and "2_a.sql"
  // both give "2", so the whole name decides.
  auto digits = [](const std::string& s) {
    size_t n = 0;
    while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
    std::string d = s.substr(0, n);
    size_t z = d.find_first_not_of('0');
    // An all-zero prefix becomes empty text, which sorts before any other number; the flag still
    // keeps it apart from a name without digits.
    return std::make_pair(n > 0, z == std::string::npos ? std::string() : d.substr(z));
  };
  const auto [hasA, numA] = digits(a);
  const auto [hasB, numB] = digits(b);
  if (hasA != hasB) return hasA;
  if (hasA && numA != numB) {
    if (numA.size() != numB.size()) return numA.size() < numB.size();
    return numA < numB;
  }
  return a < b;
}

// An absent optional member leaves `out` untouched, so callers store the default there first. A
// JSON null counts as present and fails as a non-string.
Error textMember(const Json& obj, const char* key, std::string& out, bool required) {
  if (!obj.contains(key)) {
    return required ? Error::New(std::string("\"") + key + "\" is missing") : Error();
  }
  if (!obj[key].is_string()) return Error::New(std::string("\"") + key + "\" must be a string");
  out = obj[key].get<std::string>();
  return Error();
}

// Reads `batch.end` as the default version, so the batch's limits must be settled before its
// scripts are parsed.
Result<Script> parseScript(const Json& entry, const ScriptBatch& batch, const fs::path& baseDir) {
  if (!entry.is_object()) return {{}, Error::New("a script must be a JSON object")};
  Script s;
  auto [file, ferr] = ReadServedFile(entry, baseDir);
  if (ferr) return {{}, ferr};
  s.file = std::move(file);
  if (Error e = textMember(entry, "url", s.url, false)) return {{}, e};
  if (s.file && !s.url.empty()) return {{}, Error::New("a script has a \"url\" or a file, not both")};
  if (!s.file && s.url.empty()) return {{}, Error::New("a script needs \"content\", \"file\" or \"url\"")};
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole url is taken as
  // the name.
  const std::string name = s.file ? s.file->name : s.url.substr(s.url.find_last_of('/') + 1);
  // The version found in the name comes first, then the batch's end if there is none; an explicit
  // "sqlVer" below replaces either.
  s.sqlVer = FirstVersion(name);
  if (s.sqlVer.empty()) s.sqlVer = batch.end;
  s.softVer = batch.end;
  if (Error e = textMember(entry, "sqlVer", s.sqlVer, false)) return {{}, e};
  if (Error e = textMember(entry, "softVer", s.softVer, false)) return {{}, e};
  return {std::move(s), Error()};
}

// One entry over `batch` (which may already hold a folder's scripts).
Error parseEntry(const Json& entry, const fs::path& baseDir, ScriptBatch& batch) {
  if (!entry.is_object()) return Error::New("a batch must be a JSON object");
  // Decided before either name is read, since reading "start" would change the answer for "end". A
  // folder name that gave a limit makes both members optional overrides.
  const bool needNames = batch.start.empty() && batch.end.empty();
  if (Error e = textMember(entry, "start", batch.start, needNames)) return e;
  if (Error e = textMember(entry, "end", batch.end, needNames)) return e;
  if (entry.contains("dataAs")) {
    const Json& as = entry["dataAs"];
    if (as == "object") {
      batch.dataAsText = false;
    } else if (as == "text") {
      batch.dataAsText = true;
    } else {
      return Error::New("\"dataAs\" must be \"object\" or \"text\"");
    }
  }
  if (entry.contains("data")) {
    if (!entry["data"].is_object()) return Error::New("\"data\" must be a JSON object");
    batch.overrides = entry["data"];
  }
  if (entry.contains("scripts")) {
    if (!entry["scripts"].is_array()) return Error::New("\"scripts\" must be a list");
    // A given list replaces what the batch holds; it doesn't add to it.
    batch.scripts.clear();
    for (const Json& s : entry["scripts"]) {
      auto [script, err] = parseScript(s, batch, baseDir);
      if (err) return err;
      batch.scripts.push_back(std::move(script));
    }
  }
  // A misspelt member is an error here, as it would otherwise be ignored without notice.
  for (const auto& [key, _] : entry.items()) {
    static const char* const kKnown[] = {"start", "end", "dataAs", "data", "scripts"};
    if (std::find(std::begin(kKnown), std::end(kKnown), key) == std::end(kKnown)) {
      return Error::New("unknown member \"" + key + "\"");
    }
  }
  // Two scripts served under one name would hide one another.
  for (size_t i = 0; i < batch.scripts.size(); ++i) {
    for (size_t j = i + 1; j < batch.scripts.size(); ++j) {
      // Only scripts with a file are compared; the same url may be listed twice.
      if (batch.scripts[i].file && batch.scripts[j].file && batch.scripts[i].file->name == batch.scripts[j].file->name) {
        return Error::New("two scripts named \"" + batch.scripts[i].file->name + "\"");
      }
    }
  }
  return Error();
}

Result<ScriptBatch> loadBatchFolder(const fs::path& dir) {
  ScriptBatch batch;
  const std::string folder = dir.filename().string();
  // Split at the first underscore: "1.0_2.0" gives start "1.0" and end "2.0", while "1.0_2.0_x"
  // gives end "2.0_x".
  if (size_t cut = folder.find('_'); cut != std::string::npos) {
    batch.start = folder.substr(0, cut);
    batch.end = folder.substr(cut + 1);
  }
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // The match is case-sensitive, and the size test leaves out a file named just ".sql".
    if (e.is_regular_file() && name.size() > 4 && name.substr(name.size() - 4) == ".sql") names.push_back(name);
  }
  if (ec) return {{}, Error::New("cannot list " + dir.string() + ": " + ec.message())};
  // Directory listing has no guaranteed order, and the order fixed here decides the first and last
  // version in the reply.
  std::sort(names.begin(), names.end(), runnerOrder);
  const fs::path manifest = dir / "batch.json";
  Json entry = Json::object();
  if (fs::exists(manifest)) {
    auto [text, err] = ReadWholeFile(manifest);
    if (err) return {{}, err};
    entry = Json::parse(text, nullptr, false);
    if (entry.is_discarded()) return {{}, Error::New(manifest.string() + " is not JSON")};
    if (!entry.is_object()) return {{}, Error::New(manifest.string() + " must hold a JSON object")};
  }
  // Only a missing list is filled from the folder; an explicit empty list in the manifest keeps
  // the batch empty.
  if (!entry.contains("scripts")) {
    Json scripts = Json::array();
    for (const std::string& name : names) scripts.push_back(Json{{"file", name}});
    entry["scripts"] = std::move(scripts);
  }
  if (Error e = parseEntry(entry, dir, batch)) return {{}, e.Wrap(dir.string() + ": ")};
  // Checked after the manifest is applied, because it may supply a limit that the folder name
  // lacks.
  if (batch.start.empty() || batch.end.empty()) {
    return {{}, Error::New(dir.string() + ": name the folder START_END or give \"start\" and \"end\" in batch.json")};
  }
  return {std::move(batch), Error()};
}

}  // namespace

// `i` must be a valid index. Data calls this only for scripts with a file; for the others the path
// would end at the slash.
std::string ScriptBatch::Path(size_t i) const {
  return "/scripts/" + start + "_" + end + "/" + (scripts[i].file ? scripts[i].file->name : "");
}

Json ScriptBatch::Data(const std::string& base) const {
  Json vers = Json::array();
  for (size_t i = 0; i < scripts.size(); ++i) {
    const Script& s = scripts[i];
    Json v = Json::object();
    v["sqlVer"] = s.sqlVer;
    v["url"] = s.file ? ServedURL(base, Path(i)) : ResolveURL(base, s.url);
    v["verSum"] = VersionNumber(s.sqlVer);
    v["softVer"] = s.softVer;
    vers.push_back(std::move(v));
  }
  // Highest and lowest go by position, not by comparing versions; an empty batch gives empty text
  // for both.
  const std::string maxVer = scripts.empty() ? "" : scripts.back().sqlVer;
  const std::string minVer = scripts.empty() ? "" : scripts.front().sqlVer;
  Json d = Json::object();
  d["maxSqlVer"] = maxVer;
  d["maxSqlVerSum"] = VersionNumber(maxVer);
  d["minSqlVer"] = minVer;
  d["minSqlVerSum"] = VersionNumber(minVer);
  d["sqlAmount"] = scripts.size();
  d["startSoftVer"] = start;
  d["startSoftVerSum"] = VersionNumber(start);
  d["endSoftVer"] = end;
  d["endSoftVerSum"] = VersionNumber(end);
  d["vers"] = std::move(vers);
  // Applied last, so an override replaces a computed member whole, "vers" included, or adds a new
  // one.
  for (const auto& [key, value] : overrides.items()) d[key] = value;
  return d;
}

Json ScriptBatch::ReplyData(const std::string& base) const {
  Json d = Data(base);
  // As text, the reply's data is one JSON string holding the serialized object.
  if (dataAsText) return d.dump();
  return d;
}

Result<std::vector<ScriptBatch>> ParseBatches(const Json& value, const fs::path& baseDir) {
  const Json* list = &value;
  if (value.is_object() && value.contains("batches")) list = &value["batches"];
  if (!list->is_array()) return {{}, Error::New("batches must be a list or {\"batches\": [...]}")};
  std::vector<ScriptBatch> out;
  for (const Json& entry : *list) {
    ScriptBatch batch;
    if (Error e = parseEntry(entry, baseDir, batch)) {
      // Counted from 1: when the third entry fails, two are stored and the error says "batch 3".
      return {{}, e.Wrap("batch " + std::to_string(out.size() + 1) + ": ")};
    }
    out.push_back(std::move(batch));
  }
  return {std::move(out), Error()};
}

Result<std::vector<ScriptBatch>> LoadBatches(const fs::path& fileOrFolder) {
  std::error_code ec;
  if (fs::is_directory(fileOrFolder, ec)) {
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(fileOrFolder, ec)) {
      if (e.is_directory()) dirs.push_back(e.path());
    }
    if (ec) return {{}, Error::New("cannot list " + fileOrFolder.string() + ": " + ec.message())};
    // Folders sort as text, unlike the scripts inside them: "10_11" comes before "9_10".
    std::sort(dirs.begin(), dirs.end());
    std::vector<ScriptBatch> out;
    for (const fs::path& d : dirs) {
      auto [batch, err] = loadBatchFolder(d);
      if (err) return {{}, err};
      out.push_back(std::move(batch));
    }
    return {std::move(out), Error()};
  }
  auto [text, err] = ReadWholeFile(fileOrFolder);
  if (err) return {{}, err};
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return {{}, Error::New(fileOrFolder.string() + " is not JSON")};
  // The batch file's own folder serves as the base for the script files it names.
  auto [batches, perr] = ParseBatches(value, fileOrFolder.parent_path());
  if (perr) return {{}, perr.Wrap(fileOrFolder.string() + ": ")};
  return {std::move(batches), Error()};
}

}  // namespace tenvo::vendorsim
