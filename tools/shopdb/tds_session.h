// One client connection to the TDS endpoint: the pre-login handshake and
// login, then requests until the client leaves. Each session drives an
// emulator Connection of its own on the shared database file.
//
// The protocol subset (TDS 7.3 and 7.4, no encryption, no MARS):
//   PRELOGIN   answered with encryption not supported and MARS off
//   LOGIN7     SQL Server authentication against the configured user and
//              password (error 18456 otherwise) into the emulator's one
//              database: a login naming another is refused with 4060 and
//              18456, one naming none gets it. LOGINACK names
//              the version the client asked for (7.4 for any later one);
//              7.2 and earlier are refused, as their clients take date and
//              time values as text, which the emulator does not send.
//   SQL_BATCH  the batch runs as one emulator batch; every statement's
//              error goes out in order with the results of the others
//   RPC        sp_executesql, sp_prepare, sp_execute, sp_prepexec and
//              sp_unprepare, by id or by name, several to a message; the
//              declared parameters are the batch's variables, and those
//              passed by reference come back as RETURNVALUE tokens (an
//              OUTPUT one with the value the batch left in it)
//   TM         begin (nesting like BEGIN TRAN), commit (one level, like
//              COMMIT TRAN) and rollback, with the begin-a-new-one flag;
//              save points are refused with an error
//   ATTENTION  a batch still running stops (between statements, while one
//              waits for a lock or in WAITFOR, or in a long query) and is
//              undone as far as SQL Server would; the reply under way ends
//              (a result being sent stops at the next row), then a message
//              of its own acknowledges it with DONE_ATTN; between requests
//              the acknowledgement is all
// A client whose connection closes ends its session wherever it is: between
// requests, and while a batch runs (seen where an ATTENTION would be), so
// that its open transaction is rolled back and what it holds is released
// then, not when a WAITFOR or a lock wait would have ended.
// A request whose last packet has the IGNORE bit is dropped and answered
// with one DONE. A transaction that TM begins starts in the emulator with
// the first request that runs in it: SQLite takes its write lock at BEGIN,
// and a client that only switches autocommit off and on again should not
// hold it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shopdb/connection.h"
#include "shopdb/tds_params.h"
#include "shopdb/tds_values.h"
#include "shopdb/tds_wire.h"

namespace tenvo::shopdb::tds {

struct EndpointConfig {
  std::string dbPath;
  Options options;           // for the emulator connections
  std::string databaseName;  // the emulator's database name
  std::string user;
  std::string password;
  // What one client may hold of the server. Before login a message is a
  // PRELOGIN or a LOGIN7, and a LOGIN7 is at most 128 KiB - 1. After login a
  // request may take what SQL Server allows a batch (65,536 packets of the
  // negotiated size) but no more than maxRequest. A client that has not
  // logged in loginTimeout after it connected is dropped, as SQL Server
  // drops it at the end of its login time-out; once logged in a client may
  // stay idle as long as it likes.
  size_t maxLoginMessage = 128 * 1024 - 1;
  size_t maxRequest = size_t{64} << 20;
  std::chrono::milliseconds loginTimeout{60000};
  // The send buffer of each accepted socket (SO_SNDBUF), 0 for the system's
  // own. A small one keeps what a reply can leave in the sockets small too
  // (the receiving side's buffer grows with what arrives), so that a client
  // slow to fetch holds up the reply, and the tables it reads, after a few
  // packets rather than megabytes.
  int sendBuffer = 0;
};

// Writes one line to standard error; lines of different threads do not mix.
void LogLine(std::string_view line);

class Session {
 public:
  // Takes the connected socket; the caller closes it after Run returns.
  Session(int fd, int id, const EndpointConfig& config);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves the client until it disconnects, breaks the protocol or the
  // socket is shut down.
  void Run();

 private:
  struct Message {
    uint8_t type = 0;
    uint8_t status = 0;
    std::string data;
  };
  struct Prepared {
    std::string sql;
    std::vector<ParamDecl> decls;
  };
  struct RpcParam {
    std::string name;
    uint8_t status = 0;
    TypeInfo type;
    db::Value value;
  };
  struct RpcCall {
    std::string name;  // as the client named it, or the name of its id
    int procId = 0;    // 10 sp_executesql, 11 sp_prepare, 12 sp_execute, 13 sp_prepexec, 15 sp_unprepare
    std::vector<RpcParam> params;
  };

  // Network.
  bool readMessage(Message* m);
  // Reads one packet whose payload may take at most `room` bytes.
  bool readPacket(uint8_t header[kHeaderSize], std::string* payload, bool atMessageStart, size_t room);
  void readExact(char* buf, size_t n);
  // Before login: waits for the client's next bytes until the login
  // deadline, and drops the connection when it passes.
  void awaitLoginBytes();
  // The most bytes one message may take now.
  size_t messageLimit() const;
  void sendPacket(uint8_t status, std::string_view payload);
  // Reply building: bytes go out in packets of the negotiated size.
  void put(std::string_view bytes);
  void put(const ByteWriter& w) { put(std::string_view(w.str())); }
  void endReply();
  // Takes in an ATTENTION that has come, or notices that the client closed
  // its connection (clientGone_).
  void pollAttention();
  // While a batch waits (WAITFOR): returns after `limit`, or sooner once the
  // client sends something or closes its connection.
  void awaitClient(std::chrono::milliseconds limit);
  // Once an ATTENTION arrived: ends the reply under way and acknowledges the
  // ATTENTION in a message of its own; true when it did.
  bool stopForAttention();
  void acknowledgeAttention();

  // Phases.
  bool handshake();
  bool login(const Message& m);
  void refuseLogin(const std::vector<SqlError>& errors);
  void serveSqlBatch(const Message& m);
  void serveRpc(const Message& m);
  void serveTransaction(const Message& m);

  // Requests.
  bool enterRequest();
  // Runs a client's batch; an ATTENTION that comes meanwhile cancels it.
  BatchResult runBatch(std::string_view sql, const db::Params& params = {});
  BatchResult runBatch(std::string_view sql, std::vector<Variable>* vars);
  bool writeStatements(const BatchResult& r, bool inProc, std::string_view beforeFinal);
  bool runCall(const RpcCall& call, bool last);
  // The call's declared parameters with the values it gave them; `ordinals`
  // receives, per parameter, the position of the call parameter that gave it
  // a value by reference (-1: none), for the RETURNVALUE of an OUTPUT one.
  SqlError bindCall(const RpcCall& call, size_t firstValue, const std::vector<ParamDecl>& decls,
                    std::vector<Variable>* vars, std::vector<int>* ordinals);
  std::string txChange(bool wasInTx, uint64_t oldDescriptor, bool failed);
  bool inTx() const;
  void logError(const SqlError& e);
  void logErrors(const BatchResult& r);

  int fd_;
  int id_;
  uint16_t spid_;
  const EndpointConfig& config_;
  std::chrono::steady_clock::time_point loginDeadline_;
  size_t packetSize_ = 4096;
  uint8_t packetNumber_ = 1;
  std::string out_;              // reply bytes not sent yet
  bool attention_ = false;       // an ATTENTION arrived during the reply
  bool attentionAcked_ = false;  // and the reply acknowledged it
  bool cancellable_ = false;     // a client's batch runs: an ATTENTION stops it
  bool clientGone_ = false;      // the client closed its connection while a batch ran
  std::unique_ptr<Connection> conn_;
  std::string user_;
  bool pendingBegin_ = false;  // TM began a transaction the emulator has not started yet
  std::string pendingName_;    // and the name it gave it
  uint64_t descriptor_ = 0;    // of the transaction the client is in
  uint32_t transactions_ = 0;
  std::map<int32_t, Prepared> prepared_;
  int32_t nextHandle_ = 1;
};

}  // namespace tenvo::shopdb::tds
