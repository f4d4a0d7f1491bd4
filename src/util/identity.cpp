#include "util/identity.h"

namespace tenvo::util {

bool isDebug = false;
std::string CurTenantCode;
std::string CurShopID;
std::string ServerVer;
std::string ClientShortName;

}  // namespace tenvo::util

namespace tenvo::util {

IdentityConfig ConfiguredIdentity;

Error ApplyIdentity(const OrderedJson& obj, IdentityConfig& target) {
  return DecodeObject(obj,
                      {StringField("TenantCode", target.TenantCode),
                       StringField("ShopID", target.ShopID),
                       StringField("ServerVer", target.ServerVer)},
                      "Identity");
}

}  // namespace tenvo::util
