#include "util/identity.h"

namespace tenvo::util {

bool isDebug = false;
std::string CurTenantCode;
std::string CurShopID;
std::string ServerVer;

}  // namespace tenvo::util
