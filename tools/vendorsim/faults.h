// Faults the tests ask for, per URL path: another HTTP status, a delay
// before the answer, an answer held until the test releases it, another body,
// a redirect, or a body that goes out badly: cut short (the answer announces
// its full length, sends the first bytes and closes the connection), without
// a length (the close ends it), without end, stalled after its first bytes
// until the test releases it, or trickled a few bytes a second. The admin
// paths never take faults.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "util/error.h"
#include "vendorsim/wire.h"

namespace tenvo::vendorsim {

struct Fault {
  std::optional<int> status;            // the answer's status instead of the normal one
  int delayMs = 0;                      // wait before answering
  bool hold = false;                    // answer only after POST /sim/release
  std::optional<std::string> body;      // the body instead of the normal one
  std::optional<std::string> redirect;  // 302 to this URL ("/..." on the simulator itself)
  std::optional<size_t> truncate;       // send only this many bytes of the body, then close
  bool noLength = false;                // no Content-Length, no chunks: the close ends the body
  bool endless = false;                 // filler follows the body and never ends
  std::optional<size_t> stallAfter;     // after this many bytes nothing until POST /sim/release, then close
  int trickle = 0;                      // bytes per second; 0: at once
  std::optional<int> times;             // in force for this many more requests; always when unset

  Json ToJson() const;
};

// {"status": 503, "delayMs": 2000, "hold": true, "body": "...", "truncate": 10,
// "noLength": true, "endless": true, "stallAfter": 10, "trickle": 64,
// "redirect": "/scripts/...", "times": 1}; at least one besides "times".
// "truncate" and "stallAfter" exclude each other.
Result<Fault> ParseFault(const Json& obj);

class Faults {
 public:
  // Sets the fault of each path key of the object ({"/reg-rest/...": {...}});
  // an empty object clears that key. A key is a path ("/api/sql/download") or
  // a prefix ending in "*" ("/scripts/*"). Nothing is set when any key or
  // fault is malformed.
  Error Set(const Json& byPath);
  void Clear();
  // The fault in force for path (the exact key, else the longest matching
  // prefix), counted as used once.
  std::optional<Fault> Take(const std::string& path);
  Json ToJson() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Fault> byKey_;
};

}  // namespace tenvo::vendorsim
