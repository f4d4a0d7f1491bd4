/*
 * Reads the faults that tests configure and picks the one that applies to a request path.
 * ParseFault checks a single JSON object; Faults::Set runs it over the whole map of keys before it
 * takes the lock, so a bad entry leaves the stored faults as they were. Take matches a path
 * against the stored keys, uses up one of the fault's counted times and returns a copy, which the
 * caller can act on without the lock.
 */
#include "vendorsim/faults.h"

#include <algorithm>
#include <cstdint>

namespace tenvo::vendorsim {

namespace {

bool keyMatches(const std::string& key, const std::string& path) {
  if (!key.empty() && key.back() == '*') return path.compare(0, key.size() - 1, key, 0, key.size() - 1) == 0;
  return key == path;
}

Result<int64_t> wholeNumber(const Json& v, const std::string& name, int64_t min, int64_t max) {
  // An unsigned value is compared as uint64_t first, because one above INT64_MAX would come out of
  // get<int64_t>() negative. The cast of max needs max to be 0 or more. A number written as 5.0 is
  // refused too, since the test is on the stored type.
  if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(max)) ||
      v.get<int64_t>() < min || v.get<int64_t>() > max) {
    return {0, Error::New("\"" + name + "\" must be a whole number from " + std::to_string(min) + " to " +
                          std::to_string(max))};
  }
  return {v.get<int64_t>(), Error()};
}

}  // namespace

Json Fault::ToJson() const {
  Json j = Json::object();
  // Members at their defaults are left out, which gives the form ParseFault reads. "times" shows
  // the uses still left, since Take counts the stored value down.
  if (status) j["status"] = *status;
  if (delayMs > 0) j["delayMs"] = delayMs;
  if (hold) j["hold"] = true;
  if (body) j["body"] = *body;
  // Tested for presence, not for a value above 0: 0 is a valid setting here and means that no body
  // bytes are sent.
  if (truncate) j["truncate"] = *truncate;
  if (noLength) j["noLength"] = true;
  if (endless) j["endless"] = true;
  if (stallAfter) j["stallAfter"] = *stallAfter;
  if (trickle > 0) j["trickle"] = trickle;
  if (redirect) j["redirect"] = *redirect;
  if (times) j["times"] = *times;
  return j;
}

Result<Fault> ParseFault(const Json& obj) {
  if (!obj.is_object()) return {{}, Error::New("a fault must be a JSON object")};
  Fault f;
  for (const auto& [name, value] : obj.items()) {
    if (name == "body") {
      if (!value.is_string()) return {{}, Error::New("\"body\" must be a string")};
      f.body = value.get<std::string>();
      continue;
    }
    if (name == "redirect") {
      // httplib drops a header value with a line break and cuts one at a NUL
      // byte: such a URL would not reach the Location header as given.
      const std::string url = value.is_string() ? value.get<std::string>() : std::string();
      // Without the cast, the bytes of a non-ASCII character would be negative where char is
      // signed, and would count as control characters.
      auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
      if (url.empty() || std::any_of(url.begin(), url.end(), control)) {
        return {{}, Error::New("\"redirect\" must be a URL without line breaks or control characters")};
      }
      f.redirect = url;
      continue;
    }
    if (name == "hold" || name == "noLength" || name == "endless") {
      if (!value.is_boolean()) return {{}, Error::New("\"" + name + "\" must be true or false")};
      bool& flag = name == "hold" ? f.hold : name == "noLength" ? f.noLength : f.endless;
      flag = value.get<bool>();
      continue;
    }
    // What remains are the numeric members: the name picks the range, and one check serves them
    // all. No upper limit exceeds INT32_MAX, so the casts to int below lose nothing.
    int64_t min = 0, max = 0;
    if (name == "status") {
      min = 100, max = 599;
    } else if (name == "delayMs") {
      min = 0, max = 600000;
    } else if (name == "truncate" || name == "stallAfter") {
      min = 0, max = INT32_MAX;
    } else if (name == "trickle") {
      min = 1, max = INT32_MAX;
    } else if (name == "times") {
      min = 1, max = INT32_MAX;
    } else {
      return {{}, Error::New("unknown fault \"" + name + "\"")};
    }
    auto [n, err] = wholeNumber(value, name, min, max);
    if (err) return {{}, err};
    if (name == "status") f.status = static_cast<int>(n);
    if (name == "delayMs") f.delayMs = static_cast<int>(n);
    if (name == "truncate") f.truncate = static_cast<size_t>(n);
    if (name == "stallAfter") f.stallAfter = static_cast<size_t>(n);
    if (name == "trickle") f.trickle = static_cast<int>(n);
    if (name == "times") f.times = static_cast<int>(n);
  }
  // Members that change nothing do not count: {"hold": false, "times": 2} is refused here, just
  // like an empty object.
  if (!f.status && f.delayMs == 0 && !f.hold && !f.body && !f.truncate && !f.noLength && !f.endless &&
      !f.stallAfter && f.trickle == 0 && !f.redirect) {
    return {{}, Error::New("a fault needs \"status\", \"delayMs\", \"hold\", \"body\", \"truncate\", "
                           "\"noLength\", \"endless\", \"stallAfter\", \"trickle\" or \"redirect\"")};
  }
  // Both end the body early: one closes at once, the other waits for a
  // release first.
  if (f.truncate && f.stallAfter) {
    return {{}, Error::New("\"truncate\" and \"stallAfter\" exclude each other")};
  }
  return {f, Error()};
}

Error Faults::Set(const Json& byPath) {
  if (!byPath.is_object()) return Error::New("faults must be a JSON object of paths");
  std::map<std::string, std::optional<Fault>> parsed;
  for (const auto& [key, value] : byPath.items()) {
    if (key.empty() || key[0] != '/') return Error::New("\"" + key + "\" is not a path");
    // Caught before ParseFault, which would refuse an empty object; nullopt marks the key for
    // removal below.
    if (value.is_object() && value.empty()) {
      parsed[key] = std::nullopt;
      continue;
    }
    auto [f, err] = ParseFault(value);
    if (err) return err.Wrap(key + ": ");
    parsed[key] = f;
  }
  std::lock_guard lock(mu_);
  for (auto& [key, f] : parsed) {
    if (f) {
      // Replaces the whole fault, including any count left over from an earlier "times".
      byKey_[key] = *f;
    } else {
      byKey_.erase(key);
    }
  }
  return Error();
}

void Faults::Clear() {
  std::lock_guard lock(mu_);
  byKey_.clear();
}

std::optional<Fault> Faults::Take(const std::string& path) {
  std::lock_guard lock(mu_);
  auto best = byKey_.end();
  for (auto it = byKey_.begin(); it != byKey_.end(); ++it) {
    if (!keyMatches(it->first, path)) continue;
    // The exact key has to be tested before the lengths: for the path "/a", the prefix key "/a*"
    // also matches and is the longer of the two.
    if (it->first == path) {
      best = it;
      break;
    }
    if (best == byKey_.end() || it->first.size() > best->first.size()) best = it;
  }
  if (best == byKey_.end()) return std::nullopt;
  Fault f = best->second;
  // The copy is taken first because erase destroys the entry. With "times" 1 the stored count
  // drops to 0 and the fault is gone after this request; ParseFault admits no count below 1, so
  // the test for 0 cannot be skipped over.
  if (best->second.times && --*best->second.times == 0) byKey_.erase(best);
  return f;
}

Json Faults::ToJson() const {
  std::lock_guard lock(mu_);
  Json j = Json::object();
  for (const auto& [key, f] : byKey_) j[key] = f.ToJson();
  return j;
}

}  // namespace tenvo::vendorsim
