#include "util/settings.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace tenvo::util {

namespace {

// A bound: a whole number from 1 up.
JsonField boundField(std::string name, std::int64_t& target) {
  return {std::move(name),
          [&target](const OrderedJson& v) -> std::optional<Error> {
            if (v.is_number_unsigned()) {
              const auto n = v.get<std::uint64_t>();
              if (n < 1 || n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::nullopt;
              }
              target = static_cast<std::int64_t>(n);
              return Error();
            }
            if (v.is_number_integer() && v.get<std::int64_t>() >= 1) {
              target = v.get<std::int64_t>();
              return Error();
            }
            return std::nullopt;
          },
          "positive int64"};
}

}  // namespace

Error ApplySettings(const OrderedJson& obj, Settings& target) {
  const std::vector<JsonField> fields = {
      StringField("RestBaseURL", target.RestBaseURL),
      StringField("RestToken", target.RestToken),
      StringField("SyncErrorChatID", target.SyncErrorChatID),
      StringField("UpgradeChatID", target.UpgradeChatID),
      StringField("DebugRestBaseURL", target.DebugRestBaseURL),
      StringField("RpcAppID", target.RpcAppID),
      StringField("RpcAppKey", target.RpcAppKey),
      StringField("CipherKey", target.CipherKey),
      StringField("DefaultDbPassword", target.DefaultDbPassword),
      StringField("MigrateAllowedAddresses", target.MigrateAllowedAddresses),
      StringField("DefaultSyncServer", target.DefaultSyncServer),
      StringField("OdbcDriver", target.OdbcDriver),
      boundField("RestReplyMaxBytes", target.RestReplyMaxBytes),
      boundField("ScriptMaxBytes", target.ScriptMaxBytes),
      boundField("PackageMaxBytes", target.PackageMaxBytes),
      boundField("PackageMaxUnpackedBytes", target.PackageMaxUnpackedBytes),
      boundField("DownloadMaxSeconds", target.DownloadMaxSeconds),
      boundField("DownloadLowSpeedBytes", target.DownloadLowSpeedBytes),
      boundField("DownloadLowSpeedSeconds", target.DownloadLowSpeedSeconds),
  };
  return DecodeObject(obj, fields, "Settings");
}

std::string AlertRelayURL(const Settings& settings) {
  return settings.RestBaseURL + "/workwx-rest/api/send-msg-to-chat";
}

}  // namespace tenvo::util
