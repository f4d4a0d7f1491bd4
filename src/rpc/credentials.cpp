#include "rpc/credentials.h"

#include "util/identity.h"
#include "util/settings.h"

namespace tenvo::rpc {

std::map<std::string, std::string> customCredential::GetRequestMetadata() {
  return {
      {"appid", util::AppSettings.RpcAppID},
      {"appkey", util::AppSettings.RpcAppKey},
      {"tenantid", util::CurTenantCode},
      {"shopid", util::CurShopID},
  };
}

grpc::Status customCredential::GetMetadata(grpc::string_ref, grpc::string_ref, const grpc::AuthContext&,
                                           std::multimap<grpc::string, grpc::string>* metadata) {
  for (auto& [key, value] : GetRequestMetadata()) metadata->emplace(key, value);
  return grpc::Status::OK;
}

std::shared_ptr<grpc::CallCredentials> NewCallCredentials() {
  // The minimum security level makes gRPC drop the call rather than send the
  // app key over a connection without privacy.
  const grpc_security_level level =
      customCredential::RequireTransportSecurity() ? GRPC_PRIVACY_AND_INTEGRITY : GRPC_SECURITY_NONE;
  return grpc::experimental::MetadataCredentialsFromPlugin(std::make_unique<customCredential>(), level);
}

}  // namespace tenvo::rpc
