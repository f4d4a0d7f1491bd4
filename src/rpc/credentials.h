// customCredential: the per-call credentials of the RPC connection. Every
// call carries the client's app id and key and its tenant and shop identity
// as call metadata, fixed when the connection is made; the metadata is only
// ever sent over TLS.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <grpcpp/security/credentials.h>

#include "util/identity.h"

namespace tenvo::rpc {

// The values every call carries.
struct CallMetadata {
  std::string AppID;       // "appid": Settings.RpcAppID
  std::string AppKey;      // "appkey": Settings.RpcAppKey
  std::string TenantCode;  // "tenantid": the tenant code, not the numeric tenant id
  std::string ShopID;      // "shopid"
};
CallMetadata CallMetadataOf(const util::ServiceOptions& options);

// Once handed to gRPC, the plugin is run and destroyed on gRPC's threads, which
// gRPC orders after its making through locks of its own: the constructor, the
// destructor and GetMetadata state that ordering for ThreadSanitizer
// (util/happens_before.h).
class customCredential final : public grpc::MetadataCredentialsPlugin {
 public:
  explicit customCredential(CallMetadata metadata);
  ~customCredential() override;

  // "appid", "appkey", "tenantid" and "shopid" with their values. Never fails.
  std::map<std::string, std::string> GetRequestMetadata() const;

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

 private:
  CallMetadata metadata_;
};

// The call credentials of the connection, built on customCredential.
std::shared_ptr<grpc::CallCredentials> NewCallCredentials(CallMetadata metadata);

}  // namespace tenvo::rpc
