// The connection: which certificate files and addresses it accepts, the fatal
// start-up messages, that it does not wait for the server, and that a server
// whose certificate is not issued for "sync" by a trusted CA gets no call.
#include <gtest/gtest.h>

#include <cstdlib>

#include "db/config.h"
#include "rpc/conn.h"
#include "rpc_fixture.h"
#include "util/identity.h"

namespace tenvo::rpc::testing {
namespace {

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TestCerts::Get().Error(), "");
    savedConfig_ = db::Config;
  }
  void TearDown() override {
    db::Config = savedConfig_;
    CloseRPC();
  }

  std::string CA() const { return TestCerts::Get().File("ca.pem").string(); }

  TempFolder dir_;
  db::ConfigRecord savedConfig_;
  const CallMetadata metadata_{"737262", "tu na ve3", "T100", "S01"};
};

TEST_F(ConnTest, CertificateFileMustHoldACertificate) {
  const fs::path d = dir_.path();
  tenvo::testing::WriteFile(d / "empty.pem", "");
  tenvo::testing::WriteFile(d / "garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  tenvo::testing::WriteFile(d / "key-only.pem", tenvo::testing::ReadFile(TestCerts::Get().File("ca.key")));
  tenvo::testing::WriteFile(d / "key-and-ca.pem", tenvo::testing::ReadFile(TestCerts::Get().File("ca.key")) +
                                                      tenvo::testing::ReadFile(CA()));
  struct Case {
    std::string pem;
    std::string error;  // "" when accepted
  } cases[] = {
      {(d / "missing.pem").string(), "加载证书失败 open " + (d / "missing.pem").string() + ": No such file or directory"},
      {"", "加载证书失败 open : No such file or directory"},
      {d.string(), "加载证书失败 read " + d.string() + ": Is a directory"},
      {(d / "empty.pem").string(), "加载证书失败 credentials: failed to append certificates"},
      {(d / "garbage.pem").string(), "加载证书失败 credentials: failed to append certificates"},
      {(d / "key-only.pem").string(), "加载证书失败 credentials: failed to append certificates"},
      {(d / "key-and-ca.pem").string(), ""},
      {CA(), ""},
  };
  for (const Case& c : cases) {
    auto [conn, err] = NewRPCConn("127.0.0.1:50051", c.pem, metadata_);
    EXPECT_EQ(err.Text(), c.error) << c.pem;
    EXPECT_EQ(conn != nullptr, c.error.empty()) << c.pem;
  }
}

TEST_F(ConnTest, AddressMustBeHostAndPort) {
  for (const std::string bad : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:5x",
                                ":50051", "a:b:50051", "bad host:50051", "[::1]", "[::1:50051", "dns:///sync:50051"}) {
    auto [conn, err] = NewRPCConn(bad, CA(), metadata_);
    EXPECT_TRUE(err) << bad;
    EXPECT_EQ(err.Text().rfind("连接不到远程grpc服务器: ", 0), 0u) << err.Text();
    EXPECT_EQ(conn, nullptr);
  }
  for (const std::string good : {"127.0.0.1:1", "localhost:50051", "sync.example.com:443", "[::1]:50051"}) {
    auto [conn, err] = NewRPCConn(good, CA(), metadata_);
    EXPECT_FALSE(err) << good << ": " << err.Text();
  }
}

// InitRPC ends the process on a failure; each case runs in a child.
TEST_F(ConnTest, StartUpEndsWithTheFatalMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each child runs this test again from the start and ends without
  // cleaning up: its scratch folders go below ours.
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string savedTmpdir = tmpdir ? tmpdir : "";
  ::setenv("TMPDIR", dir_.path().c_str(), 1);
  db::Config.SyncConfig.Server = "127.0.0.1:50051";
  db::Config.Key.Pem = (dir_.path() / "keys" / "server.pem").string();
  EXPECT_EXIT((void)InitRPC(util::ServiceOptions()), ::testing::ExitedWithCode(1),
              "fatal.*加载证书失败 open .*server.pem: No such file");
  db::Config.Key.Pem = "";
  EXPECT_EXIT((void)InitRPC(util::ServiceOptions()), ::testing::ExitedWithCode(1), "fatal.*加载证书失败 open : No such file");
  db::Config.Key.Pem = CA();
  db::Config.SyncConfig.Server = "no-port";
  EXPECT_EXIT((void)InitRPC(util::ServiceOptions()), ::testing::ExitedWithCode(1),
              "fatal.*连接不到远程grpc服务器: address no-port");
  if (tmpdir) {
    ::setenv("TMPDIR", savedTmpdir.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST_F(ConnTest, DoesNotWaitForTheServer) {
  db::Config.SyncConfig.Server = "127.0.0.1:" + std::to_string(tenvo::testing::FreeLoopbackPort());
  db::Config.Key.Pem = CA();
  EXPECT_FALSE(InitRPC(util::ServiceOptions()));
  ASSERT_NE(RPCConn, nullptr);

  // Nobody listens: the call, not the start-up, finds out.
  UpdateLogServiceClient client(RPCConn);
  logpb::LogRequest req;
  req.set_name("启动同步");
  auto [reply, err] = client.Hello(NewHelloContext(), req);
  EXPECT_NE(err.Text().find("rpc error: code = Unavailable desc = "), std::string::npos) << err.Text();

  CloseRPC();
  EXPECT_EQ(RPCConn, nullptr);
  UpdateLogServiceClient closed(RPCConn);
  EXPECT_EQ(closed.Hello(NewCallContext(), req).err.Text(), "rpc: the connection is not open");
}

// The client trusts the test CA only and expects the name "sync": a server
// with a certificate for another name, or from another CA, gets no call.
TEST_F(ConnTest, ServerCertificateMustBeIssuedForSyncByTheTrustedCA) {
  for (const std::string cert : {"localhost", "stranger"}) {
    Simulator sim;
    ASSERT_EQ(sim.Start(cert), "");
    auto [conn, err] = NewRPCConn(sim.Address(), CA(), metadata_);
    ASSERT_FALSE(err) << err.Text();
    Clients clients(conn);
    for (const CallCase& c : AllCalls()) {
      Error callErr = c.call(clients);
      EXPECT_NE(callErr.Text().find("code = Unavailable"), std::string::npos)
          << cert << " " << c.method << ": " << callErr.Text();
    }
    EXPECT_TRUE(sim.Calls().empty()) << cert << ": " << sim.Calls().dump();
  }
}

}  // namespace
}  // namespace tenvo::rpc::testing
