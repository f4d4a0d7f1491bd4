#include "util/settings.h"

namespace tenvo::util {

Settings AppSettings;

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
  };
  return DecodeObject(obj, fields, "Settings");
}

std::string AlertRelayURL() {
  return AppSettings.RestBaseURL + "/workwx-rest/api/send-msg-to-chat";
}

}  // namespace tenvo::util
