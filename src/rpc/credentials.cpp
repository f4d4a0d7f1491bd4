/*
 * Attaches the client's identity to calls as gRPC metadata. CallMetadataOf picks the values from
 * the service options, NewCallCredentials moves them into a plugin owned by gRPC, and gRPC asks
 * its GetMetadata for the entries; the values do not change after construction.
 */
#include "rpc/credentials.h"

#include "util/happens_before.h"

namespace tenvo::rpc {

// Filled by position, and the fields are all strings: keep the order of CallMetadata, as a swap
// would still compile.
CallMetadata CallMetadataOf(const util::ServiceOptions& options) {
  return {options.Settings.RpcAppID, options.Settings.RpcAppKey, options.Identity.TenantCode,
          options.Identity.ShopID};
}

// The marker stands in the body, after metadata_ has been set, so the ordering covers that write.
customCredential::customCredential(CallMetadata metadata) : metadata_(std::move(metadata)) {
  util::HappensBefore(this);
}

customCredential::~customCredential() { util::HappensAfter(this); }

std::map<std::string, std::string> customCredential::GetRequestMetadata() const {
  return {
      {"appid", metadata_.AppID},
      {"appkey", metadata_.AppKey},
      {"tenantid", metadata_.TenantCode},
      {"shopid", metadata_.ShopID},
  };
}

grpc::Status customCredential::GetMetadata(grpc::string_ref, grpc::string_ref, const grpc::AuthContext&,
                                           std::multimap<grpc::string, grpc::string>* metadata) {
  util::HappensAfter(this);
  // The URL and method are ignored, so the entries are the same for each call. gRPC requires
  // metadata keys in lower case.
  for (auto& [key, value] : GetRequestMetadata()) metadata->emplace(key, value);
  util::HappensBefore(this);
  return grpc::Status::OK;
}

std::shared_ptr<grpc::CallCredentials> NewCallCredentials(CallMetadata metadata) {
  // The minimum security level makes gRPC drop the call rather than send the
  // app key over a connection without privacy.
  const grpc_security_level level =
      customCredential::RequireTransportSecurity() ? GRPC_PRIVACY_AND_INTEGRITY : GRPC_SECURITY_NONE;
  return grpc::experimental::MetadataCredentialsFromPlugin(std::make_unique<customCredential>(std::move(metadata)), level);
}

}  // namespace tenvo::rpc
