// Settings that have no file of their own: addresses, secrets and names that a
// deployment may change. Each has a built-in default and may be overridden by a
// member of the optional object "Settings" in "./config.json" (see README).
// Read once at start-up into the service's options (util/identity.h);
// read-only after.
#pragma once

#include <cstdint>
#include <string>

#include "util/json_decode.h"

#include "util/error.h"

namespace tenvo::util {

struct Settings {
  // Vendor REST services: scheme and host; alerts, script batches, package list.
  std::string RestBaseURL = "https://rest.tenvo.invalid";
  // Bearer value sent whole as the "Authorization" header of every REST call.
  std::string RestToken;
  // Team chats: periodic full-check failures, and upgrade/package notices.
  std::string SyncErrorChatID;
  std::string UpgradeChatID;
  // Base of the script and package services in debug runs.
  std::string DebugRestBaseURL = "http://127.0.0.1:8088";
  // Call metadata of every RPC.
  std::string RpcAppID = "737262";
  std::string RpcAppKey = "tu na ve3";
  // Key text of the credential cipher used for "../System.ini".
  std::string CipherKey = "mavro";
  // Login password used when the stored one is missing or cannot be deciphered.
  std::string DefaultDbPassword = "tirnbex";
  // Callers besides this PC's own loopback addresses from which "/migrate"
  // (a schema upgrade run) is accepted: IP addresses separated by commas or
  // spaces. Empty: the point-of-sale program on this PC only.
  std::string MigrateAllowedAddresses;
  // Sync server address used when "./config.json" names none.
  std::string DefaultSyncServer = "127.0.0.1:50051";
  // Bounds of what comes from the vendor's services, in bytes: one REST
  // reply, one script file, one package file, and everything a package
  // archive unpacks to.
  std::int64_t RestReplyMaxBytes = std::int64_t{16} << 20;
  std::int64_t ScriptMaxBytes = std::int64_t{64} << 20;
  std::int64_t PackageMaxBytes = std::int64_t{2} << 30;
  std::int64_t PackageMaxUnpackedBytes = std::int64_t{8} << 30;
  // Bounds of a script or package download in time: the whole transfer, and
  // the least speed (bytes a second) kept up for LowSpeedSeconds.
  std::int64_t DownloadMaxSeconds = 2 * 3600;
  std::int64_t DownloadLowSpeedBytes = 1024;
  std::int64_t DownloadLowSpeedSeconds = 60;
  // ODBC driver that reaches the shop's SQL Server: Microsoft's own on Windows,
  // FreeTDS through unixODBC elsewhere.
#ifdef _WIN32
  std::string OdbcDriver = "ODBC Driver 18 for SQL Server";
#else
  std::string OdbcDriver = "FreeTDS";
#endif
};

// Overrides members of `target` from the JSON object `obj`, decoded like the
// rest of "./config.json" (see json_decode.h): the first value that is not of
// the member's kind (a text, or for the bounds a whole number of at least 1)
// stops the decoding and is named in the returned error.
Error ApplySettings(const OrderedJson& obj, Settings& target);

// The alert relay address: RestBaseURL + "/workwx-rest/api/send-msg-to-chat".
std::string AlertRelayURL(const Settings& settings);

}  // namespace tenvo::util
