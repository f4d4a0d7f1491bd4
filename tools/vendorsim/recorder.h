// What the simulator remembers for the tests: every request to the vendor
// services and files (method, path, query, whether the token matched), and
// every alert the relay received, with its body exactly as it came. Read and
// cleared through the admin endpoint while requests run, so it is locked.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "vendorsim/wire.h"

namespace tenvo::vendorsim {

class Recorder {
 public:
  // Each entry gets "seq", counted over requests and alerts alike, so the
  // order of the two logs can be compared.
  void Request(Json entry);
  void Alert(Json entry);
  Json Requests() const;
  Json Alerts() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Json> requests_;
  std::vector<Json> alerts_;
  int64_t seq_ = 0;
};

}  // namespace tenvo::vendorsim
