// What the simulator remembers for the tests: every call it received (method,
// identity metadata, messages in and out as JSON, final status), and the
// faults the tests asked it to inject, per method. Both are read and changed
// through the admin endpoint while calls run, so both are locked.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>
#include <nlohmann/json.hpp>

#include "util/error.h"

namespace tenvo::syncserver {

// The full method paths of the protocol, in the order of the services.
extern const std::vector<std::string> kMethods;

// True when a fault or filter key names the method: the full path itself,
// "Service/Method", "package.Service/Method" or the bare method name ("Sync"
// names both Sync methods).
bool KeyNamesMethod(const std::string& key, const std::string& method);

// A call under way, as GET /running shows it: its method, the requests read
// so far, and whether it is stalled (not reading, Fault::stallAfter).
struct RunningCall {
  std::string method;
  std::atomic<int64_t> requestCount{0};
  std::atomic<bool> stalled{false};
};

// The calls received so far, oldest first, as JSON objects:
//   {"seq": 1, "method": "/updatelog.UpdateLogService/Hello",
//    "metadata": {"appid": "...", "appkeyMatched": true, "tenantid": "...", "shopid": "..."},
//    "requests": [...], "replies": [...], "status": {"code": "OK", "message": ""}}
// The app key itself is never kept: only whether it matched.
class CallLog {
 public:
  void Add(nlohmann::json call);
  // All calls, or those of the methods that `key` names.
  nlohmann::json List(const std::optional<std::string>& key = std::nullopt) const;
  void Clear();

  // The calls under way: one is listed from Start until Done.
  std::shared_ptr<RunningCall> Start(const std::string& method);
  void Done(const std::shared_ptr<RunningCall>& call);
  // [{"method": ..., "requestCount": 12, "stalled": true}, ...], oldest first.
  nlohmann::json Running() const;

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> calls_;
  std::vector<std::shared_ptr<RunningCall>> running_;
  int64_t seq_ = 0;
};

// One method's injected behaviour. Fields that are not set leave the normal
// behaviour alone.
struct Fault {
  std::optional<std::string> message;  // the reply's message instead of the normal one
  std::optional<grpc::StatusCode> code;  // end the call with this status ...
  std::string text;                      // ... and this text
  int delayMs = 0;                       // wait before answering
  std::optional<int> breakAfter;         // server stream: end with an error after N records
  // Client stream: read N requests, then read nothing for delayMs (the
  // client's sends back up behind flow control), then the rest; the delay is
  // not waited again before the answer.
  std::optional<int> stallAfter;
  std::optional<std::string> deleteIDs;  // SyncReceiveToServer: the reply's deleteIDs
  // SyncToClient: the form a table's key is written in (keyValue and the
  // update and delete statements' where clause), as a server may choose it:
  // "bare" (digits unquoted, where the key is digits), "quoted" ('...') or
  // "national" (N'...'); by table name. Other tables as the column's type.
  std::map<std::string, std::string> keyForms;

  // The fault's fields over `base`.
  Fault Over(const Fault& base) const;
  nlohmann::json ToJson() const;
};

// Parses one fault object: {"message": "OK", "code": "UNAVAILABLE" | 14,
// "text": "...", "delayMs": 6000, "breakAfter": 2, "stallAfter": 10, "deleteIDs": "'R1','R2'",
// "keyForms": {"T_GOODS": "bare"}}.
Result<Fault> ParseFault(const nlohmann::json& obj);

// A status code from its number or its name ("UNAVAILABLE", "Unavailable").
std::optional<grpc::StatusCode> ParseCode(const nlohmann::json& value);

class Faults {
 public:
  // The faults every method starts with (from the command line).
  explicit Faults(Fault base) : base_(std::move(base)) {}

  // Sets the fault of each key of the object ({"Hello": {...}, ...}); an
  // empty object clears that key's fault. Nothing is set when any key names
  // no method or any fault is malformed.
  Error Set(const nlohmann::json& byMethod);
  // Drops the faults set through Set; the command-line ones stay.
  void Clear();
  // The fault in force for the method: the most specific key that names it,
  // over the command-line base.
  Fault For(const std::string& method) const;
  nlohmann::json ToJson() const;

 private:
  mutable std::mutex mu_;
  Fault base_;
  std::map<std::string, Fault> byKey_;
};

}  // namespace tenvo::syncserver
