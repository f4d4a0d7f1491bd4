// What the simulator publishes: the script batches, the package list and the
// files both of them hand out. Set at start-up from the command line and
// replaced through the admin endpoint while requests are answered, so it is
// locked.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vendorsim/batches.h"
#include "vendorsim/packages.h"

namespace tenvo::vendorsim {

class Catalog {
 public:
  // Replace all batches, or all packages; their served files change with them.
  void SetBatches(std::vector<ScriptBatch> batches);
  void SetPackages(std::vector<Package> packages);

  // The batch configured for start and end (the first one when several are),
  // else an empty batch for them: no scripts lead from start to end.
  ScriptBatch Batch(const std::string& start, const std::string& end) const;
  // The package records listed for the tenant, in configured order.
  Json PackageList(const std::string& tenant, const std::string& base) const;
  // The bytes served at path (the decoded URL path), if any.
  std::shared_ptr<const std::string> File(const std::string& path) const;

  // Everything configured, for the admin endpoint.
  Json BatchesJson(const std::string& base) const;
  Json PackagesJson(const std::string& base) const;

 private:
  void indexFiles();  // with mu_ held

  mutable std::mutex mu_;
  std::vector<ScriptBatch> batches_;
  std::vector<Package> packages_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
};

}  // namespace tenvo::vendorsim
