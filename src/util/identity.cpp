/*
 * Maps a JSON object onto the identity strings through DecodeObject.
 */
#include "util/identity.h"

namespace tenvo::util {

Error ApplyIdentity(const OrderedJson& obj, IdentityConfig& target) {
  // Absent or null members keep target's old value; an error leaves earlier members assigned.
  return DecodeObject(obj,
                      {StringField("TenantCode", target.TenantCode),
                       StringField("ShopID", target.ShopID),
                       StringField("ServerVer", target.ServerVer)},
                      "Identity");
}

}  // namespace tenvo::util
