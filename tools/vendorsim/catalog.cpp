/*
 * Holds the configured batches and packages under one mutex, together with a map from served path
 * to file bytes that is derived from both. Either setter swaps its list and rebuilds the whole map
 * under the same lock, so a reader sees a list and its files change together. Lookups hand out
 * copies or shared pointers, so a reply being sent is not touched by a later replacement.
 */
#include "vendorsim/catalog.h"

namespace tenvo::vendorsim {

void Catalog::SetBatches(std::vector<ScriptBatch> batches) {
  std::lock_guard lock(mu_);
  batches_ = std::move(batches);
  indexFiles();
}

void Catalog::SetPackages(std::vector<Package> packages) {
  std::lock_guard lock(mu_);
  packages_ = std::move(packages);
  indexFiles();
}

void Catalog::indexFiles() {
  // Locking here would deadlock: both setters already hold mu_, and a std::mutex is not recursive.
  files_.clear();
  // Scripts first: a package never hides a script of the same path (the two
  // live under different roots anyway).
  for (const ScriptBatch& b : batches_) {
    for (size_t i = 0; i < b.scripts.size(); ++i) {
      // emplace keeps an entry that is already there, so of two batches with the same path the
      // first wins, as it does in Batch().
      if (b.scripts[i].file) files_.emplace(b.Path(i), b.scripts[i].file->content);
    }
  }
  for (const Package& p : packages_) {
    if (p.file) files_.emplace(p.Path(), p.file->content);
  }
}

ScriptBatch Catalog::Batch(const std::string& start, const std::string& end) const {
  std::lock_guard lock(mu_);
  for (const ScriptBatch& b : batches_) {
    if (b.start == start && b.end == end) return b;
  }
  ScriptBatch empty;
  empty.start = start;
  empty.end = end;
  return empty;
}

Json Catalog::PackageList(const std::string& tenant, const std::string& base) const {
  std::lock_guard lock(mu_);
  Json list = Json::array();
  for (const Package& p : packages_) {
    if (!p.tenant || *p.tenant == tenant) list.push_back(p.Record(base));
  }
  return list;
}

std::shared_ptr<const std::string> Catalog::File(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  // The shared pointer keeps the bytes alive after indexFiles() has cleared the map.
  return it == files_.end() ? nullptr : it->second;
}

Json Catalog::BatchesJson(const std::string& base) const {
  std::lock_guard lock(mu_);
  Json list = Json::array();
  for (const ScriptBatch& b : batches_) {
    Json j = Json::object();
    j["start"] = b.start;
    j["end"] = b.end;
    j["dataAs"] = b.dataAsText ? "text" : "object";
    j["data"] = b.Data(base);
    list.push_back(std::move(j));
  }
  return list;
}

Json Catalog::PackagesJson(const std::string& base) const {
  std::lock_guard lock(mu_);
  Json list = Json::array();
  for (const Package& p : packages_) {
    Json j = Json::object();
    j["tenantcode"] = p.tenant ? Json(*p.tenant) : Json(nullptr);
    j["record"] = p.Record(base);
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace tenvo::vendorsim
