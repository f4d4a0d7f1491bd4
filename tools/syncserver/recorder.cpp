/*
 * Keeps the log of calls and the faults to inject into them. CallLog holds two lists, recorded
 * calls as JSON and calls still running, while Faults turns JSON into Fault values and answers For
 * with the entry that fits a method best, laid over the base fault. KeyNamesMethod decides for
 * both which methods a key means. Each class guards its own state with a lock, and its listings
 * are copies that stay valid after the lock is released.
 */
#include "syncserver/recorder.h"

#include <algorithm>
#include <cctype>

namespace tenvo::syncserver {

// Faults::Set accepts a key only if it names one of these paths, so a new method must be added
// here before a fault can be set for it.
const std::vector<std::string> kMethods = {
    "/syn.base.table.SynBaseTableService/GetNeedSyncTables",
    "/syn.base.table.SynBaseTableService/SyncToClient",
    "/syn.base.table.SynBaseTableService/SyncToServer",
    "/syn.base.table.SynBaseTableService/SyncAllToServer",
    "/syn.base.table.SynBaseTableService/SyncCheckOutToServer",
    "/syn.base.table.SynBaseTableService/SyncReceiveToServer",
    "/syn.base.table.SynBaseTableService/InitWorkerPara",
    "/syn.base.table.SynBaseTableService/UpdateSystemTableToServer",
    "/updatelog.UpdateLogService/Hello",
    "/updatelog.UpdateLogService/Sync",
    "/autoidproto.AutoIdService/Sync",
};

namespace {

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Indexed by the numeric gRPC status code, 0 to 16, by both ParseCode and Fault::ToJson, so the
// order must not change.
const char* const kCodeNames[] = {"OK",
                                  "CANCELLED",
                                  "UNKNOWN",
                                  "INVALID_ARGUMENT",
                                  "DEADLINE_EXCEEDED",
                                  "NOT_FOUND",
                                  "ALREADY_EXISTS",
                                  "PERMISSION_DENIED",
                                  "RESOURCE_EXHAUSTED",
                                  "FAILED_PRECONDITION",
                                  "ABORTED",
                                  "OUT_OF_RANGE",
                                  "UNIMPLEMENTED",
                                  "INTERNAL",
                                  "UNAVAILABLE",
                                  "DATA_LOSS",
                                  "UNAUTHENTICATED"};

std::string normalizeCodeName(std::string name) {
  // "DeadlineExceeded" -> "DEADLINE_EXCEEDED"; "Canceled" as gRPC's own
  // spelling of CANCELLED.
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // An underscore goes only between a lower-case and an upper-case letter, so "NOT_FOUND" passes
    // through unchanged and "not_found" is merely raised to upper case.
    if (i > 0 && std::isupper(static_cast<unsigned char>(c)) && std::islower(static_cast<unsigned char>(name[i - 1]))) {
      out += '_';
    }
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (out == "CANCELED") out = "CANCELLED";
  return out;
}

}  // namespace

// A key is the full path or an ending of it that starts right after a '/' or '.'. "Hello" and
// "UpdateLogService/Hello" both name the same method; "Sync" names the Sync of two services but
// not SyncToClient; "ync" names nothing.
bool KeyNamesMethod(const std::string& key, const std::string& method) {
  if (key.empty()) return false;
  return key == method || endsWith(method, "/" + key) || endsWith(method, "." + key);
}

void CallLog::Add(nlohmann::json call) {
  std::lock_guard lock(mu_);
  // Numbered under the same lock as the append, so the list is in seq order.
  call["seq"] = ++seq_;
  calls_.push_back(std::move(call));
}

nlohmann::json CallLog::List(const std::optional<std::string>& key) const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const nlohmann::json& c : calls_) {
    // No key lists every call, while an empty key lists none, since it names no method.
    if (!key || KeyNamesMethod(*key, c.value("method", ""))) out.push_back(c);
  }
  return out;
}

void CallLog::Clear() {
  std::lock_guard lock(mu_);
  // seq_ is left alone, so numbers aren't reused: after three calls and a Clear the next one is 4.
  // Running calls stay listed too.
  calls_.clear();
}

// The log and the caller share the returned object, so changes to its counters show up in Running.
// Each Start needs a Done, or the call stays listed as running.
std::shared_ptr<RunningCall> CallLog::Start(const std::string& method) {
  auto call = std::make_shared<RunningCall>();
  call->method = method;
  std::lock_guard lock(mu_);
  running_.push_back(call);
  return call;
}

void CallLog::Done(const std::shared_ptr<RunningCall>& call) {
  std::lock_guard lock(mu_);
  // Compares pointers, not method names, so of two calls to the same method only the finished one
  // goes. A second Done for it changes nothing.
  std::erase(running_, call);
}

nlohmann::json CallLog::Running() const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : running_) {
    out.push_back({{"method", c->method}, {"requestCount", c->requestCount.load()}, {"stalled", c->stalled.load()}});
  }
  return out;
}

std::optional<grpc::StatusCode> ParseCode(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    // Compared at the number's full width: 4294967296 must not wrap to 0 (OK).
    const bool inRange = value.is_number_unsigned() ? value.get<uint64_t>() <= 16
                                                    : value.get<int64_t>() >= 0 && value.get<int64_t>() <= 16;
    if (inRange) return static_cast<grpc::StatusCode>(value.get<int64_t>());
    return std::nullopt;
  }
  // Numbers count only as JSON integers: 5 is accepted, while 5.0 and "5" are not.
  if (!value.is_string()) return std::nullopt;
  const std::string name = normalizeCodeName(value.get<std::string>());
  for (int i = 0; i <= 16; ++i) {
    if (name == kCodeNames[i]) return static_cast<grpc::StatusCode>(i);
  }
  return std::nullopt;
}

// Lays this fault over the base, field by field. A code brings its text along, so a code without
// text also drops the base's text. A delayMs of 0 means not set and leaves the base's delay,
// whereas breakAfter and stallAfter are optional, so their 0 does override. keyForms replaces the
// base's map as a whole, without merging tables.
Fault Fault::Over(const Fault& base) const {
  Fault f = base;
  if (message) f.message = message;
  if (code) {
    f.code = code;
    f.text = text;
  }
  if (delayMs > 0) f.delayMs = delayMs;
  if (breakAfter) f.breakAfter = breakAfter;
  if (stallAfter) f.stallAfter = stallAfter;
  if (deleteIDs) f.deleteIDs = deleteIDs;
  if (!keyForms.empty()) f.keyForms = keyForms;
  return f;
}

nlohmann::json Fault::ToJson() const {
  nlohmann::json j = nlohmann::json::object();
  if (message) j["message"] = *message;
  if (code) {
    j["code"] = kCodeNames[static_cast<int>(*code)];
    j["text"] = text;
  }
  if (delayMs > 0) j["delayMs"] = delayMs;
  if (breakAfter) j["breakAfter"] = *breakAfter;
  if (stallAfter) j["stallAfter"] = *stallAfter;
  if (deleteIDs) j["deleteIDs"] = *deleteIDs;
  if (!keyForms.empty()) j["keyForms"] = keyForms;
  return j;
}

// Strict on purpose of catching slips: an unknown field or a wrong type gives an error, not a
// fault that is quietly incomplete.
Result<Fault> ParseFault(const nlohmann::json& obj) {
  if (!obj.is_object()) return {{}, Error::New("a fault must be a JSON object")};
  Fault f;
  for (const auto& [name, value] : obj.items()) {
    if (name == "message" || name == "text" || name == "deleteIDs") {
      if (!value.is_string()) return {{}, Error::New("\"" + name + "\" must be a string")};
      if (name == "message") f.message = value.get<std::string>();
      if (name == "text") f.text = value.get<std::string>();
      if (name == "deleteIDs") f.deleteIDs = value.get<std::string>();
    } else if (name == "keyForms") {
      if (!value.is_object()) return {{}, Error::New("\"keyForms\" must be an object of table names")};
      for (const auto& [table, form] : value.items()) {
        if (!form.is_string() || (form != "bare" && form != "quoted" && form != "national")) {
          return {{}, Error::New("\"keyForms\": the form of " + table + " must be \"bare\", \"quoted\" or \"national\"")};
        }
        f.keyForms[table] = form.get<std::string>();
      }
    } else if (name == "code") {
      f.code = ParseCode(value);
      if (!f.code) return {{}, Error::New("unknown status code " + value.dump())};
    } else if (name == "delayMs" || name == "breakAfter" || name == "stallAfter") {
      // The range is tested at 64 bits before the value is narrowed to int, so 4294967296 is
      // refused and cannot turn into 0.
      if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > 600000) {
        return {{}, Error::New("\"" + name + "\" must be a whole number from 0 to 600000")};
      }
      if (name == "delayMs") f.delayMs = value.get<int>();
      if (name == "breakAfter") f.breakAfter = value.get<int>();
      if (name == "stallAfter") f.stallAfter = value.get<int>();
    } else {
      return {{}, Error::New("unknown fault field \"" + name + "\"")};
    }
  }
  return {std::move(f), Error()};
}

Error Faults::Set(const nlohmann::json& byMethod) {
  if (!byMethod.is_object()) return Error::New("faults must be a JSON object keyed by method");
  // Everything is parsed before the lock is taken and anything stored, so one bad entry leaves all
  // faults as they were.
  std::map<std::string, std::optional<Fault>> parsed;
  for (const auto& [key, value] : byMethod.items()) {
    if (std::none_of(kMethods.begin(), kMethods.end(), [&](const std::string& m) { return KeyNamesMethod(key, m); })) {
      return Error::New("\"" + key + "\" names no method");
    }
    // An empty object removes the key's fault; nullopt carries that to the loop below. Keys not
    // mentioned keep theirs.
    if (value.is_object() && value.empty()) {
      parsed[key] = std::nullopt;
      continue;
    }
    auto [fault, err] = ParseFault(value);
    if (err) return err.Wrap(key + ": ");
    parsed[key] = std::move(fault);
  }
  std::lock_guard lock(mu_);
  for (auto& [key, fault] : parsed) {
    if (fault) {
      byKey_[key] = std::move(*fault);
    } else {
      // Removal goes by the key's exact spelling: a fault set under "Hello" is not removed by
      // naming the full path.
      byKey_.erase(key);
    }
  }
  return Error();
}

void Faults::Clear() {
  std::lock_guard lock(mu_);
  // The base fault stays in force.
  byKey_.clear();
}

Fault Faults::For(const std::string& method) const {
  std::lock_guard lock(mu_);
  const Fault* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [key, fault] : byKey_) {
    // The longest matching key wins as the most specific: for the auto-id Sync,
    // "AutoIdService/Sync" beats "Sync". The two are not combined; only the winner is laid over
    // the base.
    if (KeyNamesMethod(key, method) && key.size() >= bestLen) {
      best = &fault;
      bestLen = key.size();
    }
  }
  return best ? best->Over(base_) : base_;
}

nlohmann::json Faults::ToJson() const {
  std::lock_guard lock(mu_);
  nlohmann::json j = nlohmann::json::object();
  // Cannot clash with a stored key, because Set refuses "*" as naming no method.
  j["*"] = base_.ToJson();
  for (const auto& [key, fault] : byKey_) j[key] = fault.ToJson();
  return j;
}

}  // namespace tenvo::syncserver
