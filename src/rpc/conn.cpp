/*
 * Builds and holds the process-wide TLS channel to the sync server. NewRPCConn reads the PEM file,
 * extracts its certificates as roots, checks the address and creates the channel; InitRPC feeds it
 * from db::Config and stores the result in RPCConn, so the configuration must be loaded first. The
 * lower steps return plain errors, NewRPCConn adds the user-facing prefix, and only InitRPC ends
 * the process. RPCConn has no lock of its own: set or reset it only while no other thread reads
 * it.
 */
#include "rpc/conn.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <grpc/grpc_security_constants.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "db/config.h"
#include "log/logger.h"
#include "rpc/credentials.h"

namespace tenvo::rpc {

// Null before InitRPC and after CloseRPC; a service client made from it then reports that the
// connection is not open.
std::shared_ptr<grpc::Channel> RPCConn;

namespace {

constexpr const char* kMsgLoadCertFailed = "加载证书失败 ";
constexpr const char* kMsgDialFailed = "连接不到远程grpc服务器: ";

Result<std::string> readFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {"", Error::New("open " + path + ": " + std::strerror(errno))};
  std::string content;
  char buf[8192];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart. errno is
  // saved before fclose, which may overwrite it.
  const bool failed = std::ferror(f) != 0;
  const int readErrno = errno;
  std::fclose(f);
  if (failed) return {"", Error::New("read " + path + ": " + std::strerror(readErrno))};
  return {std::move(content), Error()};
}

// Every certificate of the PEM text, written out again as PEM. Blocks of
// other kinds (a private key, say) are passed over; text that holds no
// certificate at all is refused here rather than at the first handshake.
Result<std::string> rootCertificates(const std::string& pem) {
  // The BIO reads pem in place without copying it, so pem must outlive the BIO.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  int count = 0;
  if (in && out) {
    while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
      // Each parsed certificate is owned here and freed whether or not the write succeeded; only
      // written ones count.
      if (PEM_write_bio_X509(out.get(), cert) == 1) ++count;
      X509_free(cert);
    }
  }
  ERR_clear_error();  // the end of the input reads as an error too
  if (count == 0) return {"", Error::New("credentials: failed to append certificates")};
  char* data = nullptr;
  const long len = BIO_get_mem_data(out.get(), &data);
  // data points into the memory of out, so the bytes are copied into the string before out is
  // freed on return.
  return {std::string(data, static_cast<size_t>(len)), Error()};
}

bool validHost(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// host:port with a host name or IPv4 address, or [IPv6 address]:port.
Error checkAddress(const std::string& server) {
  auto bad = [&](const std::string& why) { return Error::New("address " + server + ": " + why); };
  if (server.empty()) return Error::New("address is empty");
  std::string_view host;
  std::string_view port;
  // For "[::1]:443" the bracket closes at index 4, so host is the 3 characters "::1" and port
  // starts at index 6. "[::1]" ends at the bracket and lacks a port.
  if (server.front() == '[') {
    const size_t close = server.find(']');
    if (close == std::string::npos) return bad("missing ']' in address");
    host = std::string_view(server).substr(1, close - 1);
    if (close + 1 >= server.size() || server[close + 1] != ':') return bad("missing port in address");
    port = std::string_view(server).substr(close + 2);
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return bad("invalid host");
    }
  } else {
    // Splitting at the last colon makes an unbracketed IPv6 address show itself: "::1:443" gives
    // host "::1", which still holds colons and is refused.
    const size_t colon = server.rfind(':');
    if (colon == std::string::npos) return bad("missing port in address");
    host = std::string_view(server).substr(0, colon);
    port = std::string_view(server).substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    if (!validHost(host)) return bad("invalid host");
  }
  int n = 0;
  // from_chars takes no leading space or plus sign and stops at the first non-digit, so "80x"
  // fails the end test, "99999999999" fails through ec, and "0" or "-1" through the range.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) {
    return bad("invalid port");
  }
  return Error();
}

}  // namespace

Result<std::shared_ptr<grpc::ChannelCredentials>> LoadTLSCredentials(const std::string& pemPath) {
  auto [pem, err] = readFile(pemPath);
  if (err) return {nullptr, err};
  // A separate name for the second error, since a structured binding cannot reuse err.
  auto [roots, cerr] = rootCertificates(pem);
  if (cerr) return {nullptr, cerr};
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = std::move(roots);
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::SslCredentials(options);
  if (!creds) return {nullptr, Error::New("credentials: TLS credentials could not be created")};
  return {std::move(creds), Error()};
}

Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& server,
                                           const std::shared_ptr<grpc::ChannelCredentials>& tls,
                                           const CallMetadata& metadata) {
  // Tested before anything is created, so a malformed address gets a precise text of its own.
  if (Error err = checkAddress(server)) return {nullptr, err};
  if (!tls) return {nullptr, Error::New("no transport credentials")};
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::CompositeChannelCredentials(tls, NewCallCredentials(metadata));
  if (!creds) return {nullptr, Error::New("credentials could not be combined")};
  grpc::ChannelArguments args;
  // The certificate must name "sync", whatever host the address names.
  args.SetString(GRPC_SSL_TARGET_NAME_OVERRIDE_ARG, kServerName);
  // The GetState(false) that follows only looks at the state; passing true would also start
  // connecting.
  std::shared_ptr<grpc::Channel> conn = grpc::CreateCustomChannel(server, creds, args);
  // gRPC hands back a channel that fails every call when it cannot use the
  // target; that is an unusable address too.
  if (!conn || conn->GetState(false) == GRPC_CHANNEL_SHUTDOWN) {
    return {nullptr, Error::New("address " + server + ": the channel could not be created")};
  }
  return {std::move(conn), Error()};
}

Result<std::shared_ptr<grpc::Channel>> NewRPCConn(const std::string& server, const std::string& pemPath,
                                                  const CallMetadata& metadata) {
  // The certificates come first: when both the file and the address are bad, the certificate error
  // is the one reported.
  auto [tls, err] = LoadTLSCredentials(pemPath);
  if (err) return {nullptr, err.Wrap(kMsgLoadCertFailed)};
  auto [conn, derr] = Dial(server, tls, metadata);
  if (derr) return {nullptr, derr.Wrap(kMsgDialFailed)};
  return {std::move(conn), Error()};
}

Error InitRPC(const util::ServiceOptions& options) {
  auto [conn, err] = NewRPCConn(db::Config.SyncConfig.Server, db::Config.Key.Pem, CallMetadataOf(options));
  // fatal ends the process, so the assignment is reached only with a created connection.
  if (err) log::Logger.fatal(err.Text());
  RPCConn = std::move(conn);
  return Error();
}

void CloseRPC() { RPCConn.reset(); }

// A ClientContext serves a single call and cannot be reused, so one is made per call.
std::unique_ptr<grpc::ClientContext> NewCallContext() { return std::make_unique<grpc::ClientContext>(); }

std::unique_ptr<grpc::ClientContext> NewHelloContext() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  // The deadline is a point in time, not a duration: a context made 2 s before its call leaves
  // that call 1 s.
  ctx->set_deadline(std::chrono::system_clock::now() + kHelloTimeout);
  return ctx;
}

}  // namespace tenvo::rpc
