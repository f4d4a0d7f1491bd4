// What one client may take of shopdb-server: the size of a message before
// and after login, and the time it has to log in. A client past a limit is
// dropped with a line on the server's standard error; clients within them
// never notice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/odbc_database.h"
#include "shopdb/shopdb.h"
#include "support/shopdb_server.h"
#include "support/test_support.h"
#include "tds/raw_tds_client.h"

namespace tenvo {
namespace {

using ::testing::HasSubstr;
using tds_testing::RawTdsClient;
using tds_testing::Reply;
using tds_testing::TokenReader;
using testing::RawConnection;
using testing::ScratchDir;
using testing::ShopDbServer;

constexpr uint8_t kSqlBatch = 0x01, kLogin7 = 0x10, kPrelogin = 0x12;
constexpr size_t kMaxRequest = size_t{1} << 20;  // the test server's --max-request

// One packet as a client sends it: the header, then the payload.
std::string packet(uint8_t type, uint8_t status, std::string_view payload, size_t length = 0) {
  if (length == 0) length = 8 + payload.size();
  std::string p = {static_cast<char>(type),
                   static_cast<char>(status),
                   static_cast<char>(length >> 8),
                   static_cast<char>(length & 0xFF),
                   0,
                   0,
                   1,
                   0};
  p.append(payload);
  return p;
}

// A figure of /proc/<pid>/status in KiB ("VmHWM": the most memory the
// process has held).
long statusKib(int pid, const std::string& field) {
  const std::string status = testing::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\n" + field + ":");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size() + 2));
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto file = dir_.path() / "shop.db";
    {
      auto [shop, err] = shopdb::ShopDatabase::Open(file.string());
      ASSERT_FALSE(err) << err.Text();
      ASSERT_FALSE(shop->RunScript("CREATE TABLE T (F_ID int NOT NULL PRIMARY KEY)\nINSERT INTO T VALUES (1)"));
    }
    server_ = std::make_unique<ShopDbServer>(
        file, "sa", "pw", std::filesystem::path(),
        std::vector<std::string>{"--login-timeout", "3", "--max-request", std::to_string(kMaxRequest)});
    ASSERT_TRUE(server_->ready()) << server_->process().Stderr();
  }

  // Logs in with the hand-made client and runs `sql`; the rows' values.
  std::vector<std::vector<tds_testing::WireValue>> query(const std::string& sql) {
    RawTdsClient c(server_->port());
    Reply login = c.Login("sa", "pw");
    EXPECT_EQ(login.lastDoneStatus() & 0x02, 0) << "login refused";
    c.Send(kSqlBatch, RawTdsClient::SqlBatch(sql));
    return TokenReader(c.ReadReply().data).Read().rows;
  }

  ScratchDir dir_;
  std::unique_ptr<ShopDbServer> server_;
};

// LOGIN7 packets that never end the message: the server reads 128 KiB (the
// largest LOGIN7 there is), refuses the next packet on its header and drops
// the connection; what the client sent on never reaches its memory.
TEST_F(LimitsTest, AnOversizedLoginIsDroppedWithoutTakingMemory) {
  const int pid = server_->process().pid();
  const long peakBefore = statusKib(pid, "VmHWM");
  ASSERT_GT(peakBefore, 0);

  RawConnection c("127.0.0.1", server_->port());
  ASSERT_TRUE(c.connected());
  const std::string part = packet(kLogin7, 0, std::string(4088, 'x'));
  size_t sent = 0;
  while (sent < (size_t{256} << 20) && c.Send(part)) sent += part.size();
  EXPECT_LT(sent, size_t{64} << 20) << "the server took every byte";
  EXPECT_TRUE(c.ClosedByPeer(30000));
  EXPECT_LT(statusKib(pid, "VmHWM") - peakBefore, 32 * 1024);
  EXPECT_THAT(server_->process().Stderr(), HasSubstr("dropped: a message of more than 131071 bytes before login"));

  // A PRELOGIN is held to the same limit.
  RawConnection pre("127.0.0.1", server_->port());
  ASSERT_TRUE(pre.connected());
  sent = 0;
  while (sent < (size_t{256} << 20) && pre.Send(packet(kPrelogin, 0, std::string(4088, 'p')))) sent += 4096;
  EXPECT_LT(sent, size_t{64} << 20);
  EXPECT_TRUE(pre.ClosedByPeer(30000));

  // Everyone else is served as before.
  EXPECT_EQ(query("SELECT count(*) FROM T"), (std::vector<std::vector<tds_testing::WireValue>>{{"1"}}));
}

// After login a request may be large, up to --max-request; one that passes
// it drops the connection.
TEST_F(LimitsTest, ARequestPastTheLimitDropsItsConnection) {
  // Just under the limit, in many packets.
  const std::string padded = "/*" + std::string(kMaxRequest / 2 - 1000, '-') + "*/ SELECT 7";
  EXPECT_EQ(query(padded), (std::vector<std::vector<tds_testing::WireValue>>{{"7"}}));

  RawTdsClient c(server_->port());
  ASSERT_EQ(c.Login("sa", "pw").lastDoneStatus() & 0x02, 0);
  const std::string part(4088, 'x');
  size_t sent = 0;
  try {
    while (sent < (size_t{256} << 20)) {
      c.Send(kSqlBatch, part, 4096, 0);  // no end of message
      sent += part.size();
    }
  } catch (const std::runtime_error&) {
  }
  EXPECT_LT(sent, size_t{64} << 20) << "the server took every byte";
  EXPECT_THROW(c.ReadPacket(), std::runtime_error);  // closed, with nothing sent
  EXPECT_THAT(server_->process().Stderr(),
              HasSubstr("dropped: a message of more than " + std::to_string(kMaxRequest) + " bytes"));
  EXPECT_EQ(query("SELECT count(*) FROM T"), (std::vector<std::vector<tds_testing::WireValue>>{{"1"}}));
}

// A connection has --login-timeout (3 s here) from its opening to log in:
// one that sends nothing, one that stops after PRELOGIN and one that
// trickles a packet in byte by byte are all dropped. A logged-in connection
// may stay idle for as long as it likes.
TEST_F(LimitsTest, ConnectionsThatDoNotLogInInTimeAreDropped) {
  auto [odbc, err] = db::OdbcDatabase::Open(server_->ConnectionString());
  ASSERT_FALSE(err) << err.Text();
  auto [before, qerr] = db::QueryAll(*odbc, "SELECT count(*) FROM T");
  ASSERT_FALSE(qerr) << qerr.Text();
  const size_t logins = count(server_->process().Stderr(), ": sa logged in to");

  RawConnection silent("127.0.0.1", server_->port());
  RawConnection afterPrelogin("127.0.0.1", server_->port());
  RawConnection trickling("127.0.0.1", server_->port());
  ASSERT_TRUE(silent.connected() && afterPrelogin.connected() && trickling.connected());
  tds_testing::Bytes pre;  // VERSION only: at offset 6, 6 bytes (big-endian)
  pre.u8(0).u8(0).u8(6).u8(0).u8(6).u8(0xFF).raw(std::string("\x0b\x00\x00\x00\x00\x00", 6));
  ASSERT_TRUE(afterPrelogin.Send(packet(kPrelogin, 1, pre.str())));

  // A LOGIN7 that claims 4096 bytes and gets one every 250 ms: every byte
  // comes well inside the time-out, the login never completes.
  ASSERT_TRUE(trickling.Send(packet(kLogin7, 1, "", 4096)));
  bool dropped = false;
  for (int i = 0; i < 120 && !dropped; ++i) {
    dropped = !trickling.Send("x") || trickling.ClosedByPeer(250);
  }
  EXPECT_TRUE(dropped) << "a trickled login outlived the time-out";
  EXPECT_TRUE(silent.ClosedByPeer(30000));
  const std::string prelogin = afterPrelogin.ReadUntilClosed(30000);
  EXPECT_EQ(prelogin.substr(0, 1), "\x04") << "PRELOGIN was not answered";
  EXPECT_TRUE(afterPrelogin.ClosedByPeer(0));
  EXPECT_EQ(count(server_->process().Stderr(), "dropped: not logged in within 3000 ms"), 3u);

  // The connection that logged in before is still there and still serves.
  auto [after, aerr] = db::QueryAll(*odbc, "SELECT count(*) FROM T");
  ASSERT_FALSE(aerr) << aerr.Text();
  EXPECT_EQ(after.rows, before.rows);
  EXPECT_EQ(count(server_->process().Stderr(), ": sa logged in to"), logins) << "the pool had to log in again";
}

}  // namespace
}  // namespace tenvo
