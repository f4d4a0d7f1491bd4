/*
 * Keeps requests and alerts in two logs, in the order they arrive, under one mutex that also
 * guards their shared counter.
 */
#include "vendorsim/recorder.h"

namespace tenvo::vendorsim {

namespace {

Json numbered(Json entry, int64_t seq) {
  Json out = Json::object();
  out["seq"] = seq;
  // Copied after "seq" is set, so a member of that name in the entry would replace the number.
  for (auto& [key, value] : entry.items()) out[key] = std::move(value);
  return out;
}

Json list(const std::vector<Json>& entries) {
  Json out = Json::array();
  for (const Json& e : entries) out.push_back(e);
  return out;
}

}  // namespace

void Recorder::Request(Json entry) {
  std::lock_guard lock(mu_);
  requests_.push_back(numbered(std::move(entry), ++seq_));
}

void Recorder::Alert(Json entry) {
  std::lock_guard lock(mu_);
  alerts_.push_back(numbered(std::move(entry), ++seq_));
}

Json Recorder::Requests() const {
  std::lock_guard lock(mu_);
  return list(requests_);
}

Json Recorder::Alerts() const {
  std::lock_guard lock(mu_);
  return list(alerts_);
}

void Recorder::Clear() {
  std::lock_guard lock(mu_);
  // seq_ is not reset, so numbers handed out before a clear do not come up again.
  requests_.clear();
  alerts_.clear();
}

}  // namespace tenvo::vendorsim
