// customCredential: the per-call credentials of the RPC connection. Every
// call carries the client's app id and key and its tenant and shop identity
// as call metadata, read afresh for each call; the metadata is only ever sent
// over TLS.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <grpcpp/security/credentials.h>

namespace tenvo::rpc {

class customCredential final : public grpc::MetadataCredentialsPlugin {
 public:
  // "appid" and "appkey" from util::AppSettings, "tenantid" the tenant code
  // (util::CurTenantCode, not the numeric tenant id), "shopid"
  // util::CurShopID; the values current at the moment of the call. Never
  // fails.
  static std::map<std::string, std::string> GetRequestMetadata();

  // True: the connection refuses to send this metadata without TLS.
  static bool RequireTransportSecurity() { return true; }

  // grpc::MetadataCredentialsPlugin. Cheap and non-blocking, so gRPC runs it
  // on the calling thread.
  bool IsBlocking() const override { return false; }
  const char* GetType() const override { return "tenvo.customCredential"; }
  grpc::Status GetMetadata(grpc::string_ref serviceURL, grpc::string_ref methodName,
                           const grpc::AuthContext& channelAuthContext,
                           std::multimap<grpc::string, grpc::string>* metadata) override;
  grpc::string DebugString() override { return "tenvo customCredential"; }
};

// The call credentials of the connection, built on customCredential.
std::shared_ptr<grpc::CallCredentials> NewCallCredentials();

}  // namespace tenvo::rpc
