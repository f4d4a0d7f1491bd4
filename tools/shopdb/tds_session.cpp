#include "shopdb/tds_session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

namespace tenvo::shopdb::tds {

namespace {

// The client went away, or the server shut the socket down.
struct Disconnected {};

// The client went past one of the limits of EndpointConfig: the connection
// is dropped without a reply.
class LimitExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr size_t kDefaultPacket = 4096;
constexpr size_t kMinPacket = 512;
constexpr size_t kMaxPacket = 32767;  // SQL Server's own limit
// SQL Server takes a batch of up to 65,536 packets of the negotiated size.
constexpr size_t kMaxPacketsPerRequest = 65536;

constexpr const char* kServerName = "shopdb";
constexpr const char* kProgramName = "shopdb SQL Server emulator";
// Reported as SQL Server 2019 (15.0.2000): clients pick features by the major version.
constexpr uint8_t kProgramVersion[4] = {15, 0, 0x07, 0xD0};

constexpr uint16_t kCurCmdSelect = 0xC1;

// TDS versions as LOGIN7 and LOGINACK carry them.
constexpr uint32_t kTds73A = 0x730A0003;
constexpr uint32_t kTds73B = 0x730B0003;
constexpr uint32_t kTds74 = 0x74000004;

// The version a login gets: the one it asked for when the emulator serves
// it, 7.4 for any later one (SQL Server answers with the highest it has);
// nothing for 7.2 and earlier.
std::optional<uint32_t> servedVersion(uint32_t asked) {
  if (asked == kTds73A || asked == kTds73B || asked == kTds74) return asked;
  if (asked > kTds74) return kTds74;
  return std::nullopt;
}

std::string versionText(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// Stored procedure ids of RPC requests.
constexpr int kProcExecuteSql = 10;
constexpr int kProcPrepare = 11;
constexpr int kProcExecute = 12;
constexpr int kProcPrepExec = 13;
constexpr int kProcUnprepare = 15;

const char* procName(int id) {
  switch (id) {
    case kProcExecuteSql:
      return "sp_executesql";
    case kProcPrepare:
      return "sp_prepare";
    case kProcExecute:
      return "sp_execute";
    case kProcPrepExec:
      return "sp_prepexec";
    case kProcUnprepare:
      return "sp_unprepare";
  }
  return "";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool sameName(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// The id of a procedure called by name ("sp_executesql", "sys.sp_executesql",
// "[master]..[sp_executesql]"); 0 for any other.
int procIdOf(std::string_view name) {
  std::string n;
  for (char c : name) {
    if (c != '[' && c != ']') n += c;
  }
  size_t dot = n.rfind('.');
  if (dot != std::string::npos) n = n.substr(dot + 1);
  n = lower(n);
  for (int id : {kProcExecuteSql, kProcPrepare, kProcExecute, kProcPrepExec, kProcUnprepare}) {
    if (n == procName(id)) return id;
  }
  return 0;
}

ByteWriter doneToken(uint8_t token, uint16_t status, uint16_t curCmd, uint64_t count) {
  ByteWriter w;
  w.U8(token);
  w.U16(status);
  w.U16(curCmd);
  w.U64(count);
  return w;
}

ByteWriter messageToken(uint8_t token, const SqlError& e, std::string_view proc) {
  ByteWriter body;
  body.I32(e.number);
  body.U8(static_cast<uint8_t>(std::clamp(e.state, 1, 255)));
  body.U8(static_cast<uint8_t>(std::clamp(e.severity, 0, 25)));
  body.UsVarchar(e.message);
  body.BVarchar(kServerName);
  body.BVarchar(proc);
  body.I32(std::max(e.line, 1));  // the line in the batch; 1 for what has none (a login)
  ByteWriter w;
  w.U8(token);
  w.U16(static_cast<uint16_t>(body.size()));
  w.Bytes(body.str());
  return w;
}

ByteWriter envChange(uint8_t type, std::string_view newValue, std::string_view oldValue) {
  ByteWriter body;
  body.U8(type);
  body.BVarchar(newValue);
  body.BVarchar(oldValue);
  ByteWriter w;
  w.U8(kTokenEnvChange);
  w.U16(static_cast<uint16_t>(body.size()));
  w.Bytes(body.str());
  return w;
}

ByteWriter envChangeBytes(uint8_t type, std::string_view newValue, std::string_view oldValue) {
  ByteWriter w;
  w.U8(kTokenEnvChange);
  w.U16(static_cast<uint16_t>(3 + newValue.size() + oldValue.size()));
  w.U8(type);
  w.U8(static_cast<uint8_t>(newValue.size()));
  w.Bytes(newValue);
  w.U8(static_cast<uint8_t>(oldValue.size()));
  w.Bytes(oldValue);
  return w;
}

std::string descriptorBytes(uint64_t d) {
  ByteWriter w;
  w.U64(d);
  return w.str();
}

ByteWriter returnStatus(int32_t status) {
  ByteWriter w;
  w.U8(kTokenReturnStatus);
  w.I32(status);
  return w;
}

// ALL_HEADERS, which TDS 7.2 and later put before every request: the
// transaction descriptor (the server keeps its own) and query notifications.
void skipAllHeaders(ByteReader& r) {
  uint32_t total = r.U32();
  if (total < 4 || total - 4 > r.remaining()) throw ProtocolError("malformed ALL_HEADERS");
  r.Skip(total - 4);
}

std::optional<std::string> textOf(const db::Value& v) {
  if (db::IsNull(v)) return std::nullopt;
  if (const auto* t = std::get_if<db::Text>(&v)) return t->value;
  return db::AsText(v);
}

}  // namespace

void LogLine(std::string_view line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::fprintf(stderr, "shopdb-server: %.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

Session::Session(int fd, int id, const EndpointConfig& config)
    : fd_(fd),
      id_(id),
      spid_(static_cast<uint16_t>(51 + id % 30000)),
      config_(config),
      loginDeadline_(std::chrono::steady_clock::now() + config.loginTimeout) {}

Session::~Session() = default;

void Session::Run() {
  try {
    if (!handshake()) return;
    Message m;
    while (readMessage(&m)) {
      if (m.status & kStatusIgnore) {
        // The client gave up on this request while sending it: nothing of
        // it runs, and one DONE tells the client so.
        put(doneToken(kTokenDone, kDoneFinal, 0, 0));
        endReply();
        continue;
      }
      attention_ = attentionAcked_ = false;
      if (m.type == kPacketAttention) {
        // Nothing runs between requests: the acknowledgement is all there is to do.
        acknowledgeAttention();
        continue;
      }
      if (m.status & kStatusResetConnection) {
        conn_->ResetSession();
        pendingBegin_ = false;
        descriptor_ = 0;
        prepared_.clear();
      }
      switch (m.type) {
        case kPacketSqlBatch:
          serveSqlBatch(m);
          break;
        case kPacketRpc:
          serveRpc(m);
          break;
        case kPacketTransaction:
          serveTransaction(m);
          break;
        default:
          throw ProtocolError("unexpected packet type " + std::to_string(m.type));
      }
      // An ATTENTION that came while the last part of the reply went out.
      if (attention_ && !attentionAcked_) acknowledgeAttention();
    }
  } catch (const ProtocolError& e) {
    LogLine("connection " + std::to_string(id_) + ": protocol error: " + e.what());
  } catch (const LimitExceeded& e) {
    LogLine("connection " + std::to_string(id_) + ": dropped: " + e.what());
  } catch (const Disconnected&) {
  } catch (const std::exception& e) {
    LogLine("connection " + std::to_string(id_) + ": " + e.what());
  }
  // The emulator connection rolls back as the session is destroyed; said
  // here because a client that vanished mid-transaction is worth a line.
  if (conn_ && conn_->TranCount() > 0) {
    LogLine("connection " + std::to_string(id_) + ": ended inside a transaction; it is rolled back");
  }
}

// ---------------------------------------------------------------- network

void Session::awaitLoginBytes() {
  if (conn_) return;
  for (;;) {
    // The deadline counts from the connection, not from the last byte: a
    // client that trickles its login in byte by byte is dropped all the same.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(loginDeadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw LimitExceeded("not logged in within " + std::to_string(config_.loginTimeout.count()) + " ms");
    }
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return;  // recv tells what there is
  }
}

void Session::readExact(char* buf, size_t n) {
  while (n > 0) {
    awaitLoginBytes();
    ssize_t got = recv(fd_, buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw Disconnected{};
    buf += got;
    n -= static_cast<size_t>(got);
  }
}

bool Session::readPacket(uint8_t header[kHeaderSize], std::string* payload, bool atMessageStart, size_t room) {
  char* h = reinterpret_cast<char*>(header);
  for (;;) {
    awaitLoginBytes();
    ssize_t got = recv(fd_, h, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (atMessageStart) return false;
      throw Disconnected{};
    }
    break;
  }
  readExact(h + 1, kHeaderSize - 1);
  size_t length = static_cast<size_t>(header[2]) << 8 | header[3];
  if (length < kHeaderSize) throw ProtocolError("packet length " + std::to_string(length));
  // Refused on its header, before its payload takes any memory.
  if (length - kHeaderSize > room) {
    throw LimitExceeded("a message of more than " + std::to_string(messageLimit()) + " bytes" +
                        (conn_ ? "" : " before login"));
  }
  payload->resize(length - kHeaderSize);
  readExact(payload->data(), payload->size());
  return true;
}

size_t Session::messageLimit() const {
  if (!conn_) return config_.maxLoginMessage;
  return std::min(config_.maxRequest, kMaxPacketsPerRequest * packetSize_);
}

bool Session::readMessage(Message* m) {
  uint8_t header[kHeaderSize];
  std::string payload;
  const size_t limit = messageLimit();
  if (!readPacket(header, &payload, true, limit)) return false;
  m->type = header[0];
  m->status = header[1];
  m->data = std::move(payload);
  while (!(header[1] & kStatusEom)) {
    readPacket(header, &payload, false, limit - m->data.size());
    if (header[0] != m->type) throw ProtocolError("a message changes its packet type");
    m->data += payload;
    m->status = header[1];
  }
  return true;
}

void Session::sendPacket(uint8_t status, std::string_view payload) {
  size_t length = kHeaderSize + payload.size();
  char header[kHeaderSize] = {static_cast<char>(kPacketReply),    static_cast<char>(status),
                              static_cast<char>(length >> 8),     static_cast<char>(length & 0xFF),
                              static_cast<char>(spid_ >> 8),      static_cast<char>(spid_ & 0xFF),
                              static_cast<char>(packetNumber_++), 0};
  auto sendAll = [&](const char* p, size_t n) {
    while (n > 0) {
      ssize_t sent = send(fd_, p, n, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) throw Disconnected{};
      p += sent;
      n -= static_cast<size_t>(sent);
    }
  };
  sendAll(header, sizeof header);
  sendAll(payload.data(), payload.size());
}

void Session::put(std::string_view bytes) {
  out_.append(bytes);
  const size_t capacity = packetSize_ - kHeaderSize;
  size_t at = 0;
  // A full packet goes out only when more follows, so the last packet of a
  // reply is never empty.
  while (out_.size() - at > capacity) {
    sendPacket(0, std::string_view(out_).substr(at, capacity));
    at += capacity;
    pollAttention();
    if (clientGone_) throw Disconnected{};
  }
  out_.erase(0, at);
}

void Session::endReply() {
  sendPacket(kStatusEom, out_);
  out_.clear();
  packetNumber_ = 1;
  if (conn_) conn_->ReleaseReads();
}

// Without MARS the client sends nothing while a reply is under way except an
// ATTENTION; take it in as soon as it is there.
void Session::pollAttention() {
  if (attention_ || clientGone_) return;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
  char type = 0;
  ssize_t got = recv(fd_, &type, 1, MSG_PEEK | MSG_DONTWAIT);
  // End of stream or a reset: a killed client's socket reads like this, and
  // nobody is left to take a reply.
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    clientGone_ = true;
    return;
  }
  if (got != 1 || static_cast<uint8_t>(type) != kPacketAttention) return;
  uint8_t header[kHeaderSize];
  std::string payload;
  readPacket(header, &payload, false, messageLimit());
  attention_ = true;
}

void Session::awaitClient(std::chrono::milliseconds limit) {
  if (attention_ || clientGone_) return;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return;
  pollAttention();
  // Bytes that are neither an ATTENTION nor the end (a client breaking the
  // protocol) wait for the batch to end; waking at once for them again
  // would only spin.
  if (!attention_ && !clientGone_) std::this_thread::sleep_for(limit);
}

bool Session::stopForAttention() {
  if (!attention_) return false;
  // A client reads the acknowledgement as a message of its own, after the
  // reply to its request: what there is of that reply ends first (after
  // whole tokens, so it parses), and a reply not begun is a lone DONE.
  if (packetNumber_ == 1 && out_.empty()) put(doneToken(kTokenDone, kDoneFinal, 0, 0));
  endReply();
  acknowledgeAttention();
  return true;
}

void Session::acknowledgeAttention() {
  put(doneToken(kTokenDone, kDoneAttention, 0, 0));
  endReply();
  attentionAcked_ = true;
}

// ---------------------------------------------------------------- login

bool Session::handshake() {
  Message m;
  if (!readMessage(&m)) return false;
  if (m.type == kPacketPrelogin) {
    // VERSION, ENCRYPTION (not supported), INSTOPT, THREADID, MARS (off).
    struct Option {
      uint8_t token;
      std::string data;
    };
    const Option options[] = {
        {0, std::string(reinterpret_cast<const char*>(kProgramVersion), 4) + std::string(2, '\0')},
        {1, std::string(1, '\x02')},
        {2, std::string(1, '\0')},
        {3, descriptorBytes(static_cast<uint64_t>(id_)).substr(0, 4)},
        {4, std::string(1, '\0')},
    };
    ByteWriter w;
    uint16_t offset = static_cast<uint16_t>(5 * std::size(options) + 1);
    for (const Option& o : options) {
      w.U8(o.token);
      w.U16BE(offset);
      w.U16BE(static_cast<uint16_t>(o.data.size()));
      offset = static_cast<uint16_t>(offset + o.data.size());
    }
    w.U8(0xFF);
    for (const Option& o : options) w.Bytes(o.data);
    put(w);
    endReply();
    if (!readMessage(&m)) return false;
  }
  if (m.type != kPacketLogin7) throw ProtocolError("expected LOGIN7, got packet type " + std::to_string(m.type));
  return login(m);
}

bool Session::login(const Message& m) {
  const std::string& d = m.data;
  if (d.size() < 94) throw ProtocolError("LOGIN7 too short");
  ByteReader r(d);
  r.U32();  // length
  uint32_t version = r.U32();
  uint32_t requestedPacket = r.U32();
  r.Skip(12);  // client program version, process id, connection id
  r.U8();      // option flags 1
  uint8_t flags2 = r.U8();
  r.Skip(10);  // type flags, option flags 3, time zone, LCID
  auto field = [&](bool raw = false) {
    size_t offset = r.U16();
    size_t chars = r.U16();
    if (offset + 2 * chars > d.size()) throw ProtocolError("LOGIN7 field outside the message");
    std::string_view bytes = std::string_view(d).substr(offset, 2 * chars);
    if (!raw) return ByteReader(bytes).Utf16(chars);
    // The password: every byte had its nibbles swapped and was XORed with 0xA5.
    std::string plain(bytes);
    for (char& c : plain) {
      uint8_t x = static_cast<uint8_t>(c) ^ 0xA5;
      c = static_cast<char>(static_cast<uint8_t>(x << 4 | x >> 4));
    }
    return ByteReader(plain).Utf16(chars);
  };
  field();  // host name
  std::string user = field();
  std::string password = field(true);
  std::string app = field();
  field();    // server name
  r.Skip(4);  // extension
  field();    // client library
  field();    // language
  std::string database = field();

  std::optional<uint32_t> served = servedVersion(version);
  if (!served) {
    LogLine("connection " + std::to_string(id_) + ": refused TDS version " + versionText(version));
    refuseLogin({SqlError::Make(18456,
                                "Login failed for user '" + user + "'. The client asked for TDS version " +
                                    versionText(version) + "; the SQL Server emulator speaks TDS 7.3 and 7.4 only.",
                                14)});
    return false;
  }
  if (flags2 & 0x80) {
    refuseLogin({SqlError::Make(18456,
                                "Login failed. The login is from an untrusted domain and cannot be used "
                                "with Integrated authentication.",
                                14)});
    return false;
  }
  SqlError loginFailed = SqlError::Make(18456, "Login failed for user '" + user + "'.", 14);
  if (!sameName(user, config_.user) || password != config_.password) {
    LogLine("connection " + std::to_string(id_) + ": login failed for user '" + user + "'");
    refuseLogin({loginFailed});
    return false;
  }
  // The file holds one database: a login that names another is refused as
  // SQL Server refuses a database it does not have; naming none means the
  // login's default database, this one.
  if (database.empty()) database = config_.databaseName;
  if (!sameName(database, config_.databaseName)) {
    LogLine("connection " + std::to_string(id_) + ": no database '" + database + "'");
    refuseLogin({SqlError::Make(
                     4060, "Cannot open database \"" + database + "\" requested by the login. The login failed.", 11),
                 loginFailed});
    return false;
  }
  Options options = config_.options;
  options.sessionId = spid_;
  auto [conn, err] = Connection::Open(config_.dbPath, options);
  if (err) {
    LogLine("connection " + std::to_string(id_) + ": " + err.Text());
    refuseLogin({SqlError::Make(
                     4060, "Cannot open database \"" + database + "\" requested by the login. The login failed.", 11),
                 loginFailed});
    return false;
  }
  conn_ = std::move(conn);
  // Both run inside the emulator (SQLite's busy and progress handlers among
  // them), where nothing may throw: a client that breaks off in the middle
  // of an ATTENTION counts as gone.
  conn_->SetCancelCheck([this] {
    if (!cancellable_) return false;
    try {
      pollAttention();
    } catch (...) {
      clientGone_ = true;
    }
    return attention_ || clientGone_;
  });
  conn_->SetClientWait([this](std::chrono::milliseconds limit) {
    try {
      awaitClient(limit);
    } catch (...) {
      clientGone_ = true;
    }
  });
  user_ = user;

  size_t packet = requestedPacket == 0 ? kDefaultPacket : std::clamp<size_t>(requestedPacket, kMinPacket, kMaxPacket);
  put(envChange(kEnvDatabase, database, "master"));
  std::array<uint8_t, 5> collation = conn_->DatabaseCollation().WireBytes();
  put(envChangeBytes(kEnvCollation, std::string(collation.begin(), collation.end()), ""));
  put(envChange(kEnvLanguage, "us_english", ""));
  ByteWriter ack;
  ack.U8(1);                                        // interface: T-SQL
  ack.U16BE(static_cast<uint16_t>(*served >> 16));  // the version, most significant byte first
  ack.U16BE(static_cast<uint16_t>(*served));
  ack.BVarchar(kProgramName);
  for (uint8_t b : kProgramVersion) ack.U8(b);
  ByteWriter token;
  token.U8(kTokenLoginAck);
  token.U16(static_cast<uint16_t>(ack.size()));
  token.Bytes(ack.str());
  put(token);
  put(envChange(kEnvPacketSize, std::to_string(packet), std::to_string(packetSize_)));
  put(doneToken(kTokenDone, kDoneFinal, 0, 0));
  endReply();
  packetSize_ = packet;
  LogLine("connection " + std::to_string(id_) + ": " + user + " logged in to " + database +
          (app.empty() ? "" : " (" + app + ")"));
  return true;
}

void Session::refuseLogin(const std::vector<SqlError>& errors) {
  for (const SqlError& e : errors) put(messageToken(kTokenError, e, ""));
  put(doneToken(kTokenDone, kDoneError, 0, 0));
  endReply();
}

// ---------------------------------------------------------------- requests

bool Session::inTx() const { return pendingBegin_ || (conn_ && conn_->TranCount() > 0); }

void Session::logError(const SqlError& e) {
  LogLine("connection " + std::to_string(id_) + ": error " + std::to_string(e.number) + ": " + e.message);
}

void Session::logErrors(const BatchResult& r) {
  for (const StatementResult& s : r.statements) {
    if (s.error) logError(s.error);
  }
}

// Starts the transaction TM began, now that a request runs in it. On failure
// the request is answered with the error.
bool Session::enterRequest() {
  if (!pendingBegin_) return true;
  // It may wait for the write lock.
  BatchResult r = runBatch(pendingName_.empty() ? "BEGIN TRANSACTION" : "BEGIN TRANSACTION " + pendingName_);
  if (r.cancelled) return true;                   // and the request is cancelled with it
  if (r.error) {
    logError(r.error);
    put(messageToken(kTokenError, r.error, ""));
    put(doneToken(kTokenDone, kDoneError, 0, 0));
    endReply();
    return false;
  }
  pendingBegin_ = false;
  return true;
}

// The ENVCHANGE tokens for a transaction that a request began or ended.
std::string Session::txChange(bool wasInTx, uint64_t oldDescriptor, bool rolledBack) {
  bool now = inTx();
  if (wasInTx && !now) {
    descriptor_ = 0;
    return envChangeBytes(rolledBack ? kEnvRollbackTran : kEnvCommitTran, "", descriptorBytes(oldDescriptor)).str();
  }
  if (!wasInTx && now) {
    descriptor_ = static_cast<uint64_t>(spid_) << 32 | ++transactions_;
    return envChangeBytes(kEnvBeginTran, descriptorBytes(descriptor_), "").str();
  }
  return "";
}

// Writes the results of an emulator batch: per statement its rows or its
// error, then a DONE (DONEINPROC inside a procedure call) with the error bit
// for a statement that failed; the statements after it follow as they ran.
// A batch's reply ends here, with `beforeFinal` ahead of its last DONE. False
// when an ATTENTION cut the reply short (it has been acknowledged).
bool Session::writeStatements(const BatchResult& r, bool inProc, std::string_view beforeFinal) {
  const uint8_t doneType = inProc ? kTokenDoneInProc : kTokenDone;
  ByteWriter w;
  // The batch ran before its reply: an ATTENTION may have come meanwhile (and
  // cancelled it).
  pollAttention();
  if (stopForAttention()) return false;
  for (size_t i = 0; i < r.statements.size(); ++i) {
    const StatementResult& s = r.statements[i];
    if (i > 0) pollAttention();
    if (stopForAttention()) return false;
    uint16_t status = kDoneMore;
    for (const SqlError& m : s.messages) put(messageToken(kTokenInfo, m, ""));
    if (s.error) {
      put(messageToken(kTokenError, s.error, ""));
      status |= kDoneError;
    } else if (s.hasResultSet) {
      std::vector<WireColumn> cols = DescribeColumns(s.resultSet, conn_->DatabaseCollation());
      w.clear();
      WriteColMetadata(w, cols);
      put(w);
      for (const db::Row& row : s.resultSet.rows) {
        if (stopForAttention()) return false;
        w.clear();
        WriteRow(w, cols, row);
        put(w);
      }
      if (stopForAttention()) return false;
    }
    if (!s.error && s.countVisible && s.rowsAffected >= 0) status |= kDoneCount;
    if (!inProc && i + 1 == r.statements.size()) {
      put(beforeFinal);
      status &= static_cast<uint16_t>(~kDoneMore);
    }
    put(doneToken(doneType, status, s.hasResultSet ? kCurCmdSelect : 0,
                  static_cast<uint64_t>(std::max<int64_t>(s.rowsAffected, 0))));
  }
  if (r.statements.empty() && !inProc) {
    put(beforeFinal);
    put(doneToken(doneType, kDoneFinal, 0, 0));
  }
  if (!inProc) endReply();
  return true;
}

// A batch that stopped because its client went away ends the session: the
// emulator connection goes with it, rolling back what the client left open.
BatchResult Session::runBatch(std::string_view sql, const db::Params& params) {
  cancellable_ = true;
  BatchResult r = conn_->Execute(sql, params);
  cancellable_ = false;
  if (clientGone_) throw Disconnected{};
  conn_->HoldReadsWhileSending();  // until the reply has gone out
  return r;
}

BatchResult Session::runBatch(std::string_view sql, std::vector<Variable>* vars) {
  cancellable_ = true;
  BatchResult r = conn_->Execute(sql, vars);
  cancellable_ = false;
  if (clientGone_) throw Disconnected{};
  conn_->HoldReadsWhileSending();  // until the reply has gone out
  return r;
}

void Session::serveSqlBatch(const Message& m) {
  ByteReader r(m.data);
  skipAllHeaders(r);
  if (r.remaining() % 2 != 0) throw ProtocolError("SQL batch text of an odd number of bytes");
  std::string sql = r.Utf16(r.remaining() / 2);
  bool was = inTx();
  uint64_t oldDescriptor = descriptor_;
  if (!enterRequest()) return;
  BatchResult result = runBatch(sql);
  logErrors(result);
  writeStatements(result, false, txChange(was, oldDescriptor, conn_->RolledBack()));
}

void Session::serveRpc(const Message& m) {
  std::vector<RpcCall> calls;
  try {
    ByteReader r(m.data);
    skipAllHeaders(r);
    while (!r.AtEnd()) {
      RpcCall c;
      uint16_t nameLength = r.U16();
      if (nameLength == 0xFFFF) {
        c.procId = r.U16();
        c.name = procName(c.procId);
        if (c.name.empty()) c.name = "procedure " + std::to_string(c.procId);
      } else {
        c.name = r.Utf16(nameLength);
        c.procId = procIdOf(c.name);
      }
      r.U16();  // option flags
      while (!r.AtEnd()) {
        uint8_t next = static_cast<uint8_t>(r.data()[r.pos()]);
        if (next == 0x80 || next == 0xFE || next == 0xFF) {  // the next call of the batch
          r.U8();
          break;
        }
        RpcParam p;
        p.name = r.BVarchar();
        p.status = r.U8();
        p.type = ReadTypeInfo(r);
        p.value = ReadValue(r, p.type);
        c.params.push_back(std::move(p));
      }
      calls.push_back(std::move(c));
    }
    if (calls.empty()) throw ProtocolError("an RPC request without a procedure");
  } catch (const ProtocolError& e) {
    // The request was read whole, so the connection can go on.
    SqlError err = SqlError::Make(8009, std::string("The incoming tabular data stream (TDS) remote procedure call "
                                                    "(RPC) protocol stream is incorrect: ") +
                                            e.what() + ".");
    logError(err);
    put(messageToken(kTokenError, err, ""));
    put(doneToken(kTokenDone, kDoneError, 0, 0));
    endReply();
    return;
  }
  if (!enterRequest()) return;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!runCall(calls[i], i + 1 == calls.size())) return;
  }
}

SqlError Session::bindCall(const RpcCall& call, size_t firstValue, const std::vector<ParamDecl>& decls,
                           std::vector<Variable>* vars, std::vector<int>* ordinals) {
  vars->clear();
  ordinals->assign(decls.size(), -1);
  for (size_t k = 0; k < decls.size(); ++k) {
    Variable v;
    v.name = decls[k].name;
    v.output = decls[k].output;
    if (SqlError e = ParseDeclaredType(decls[k].type, &v.type)) {
      if (e.number != msg::kUnknownType) return e;
      return SqlError::Make(msg::kUnknownType, "Column, parameter, or variable #" + std::to_string(k + 1) +
                                                   ": Cannot find data type " + decls[k].type + ".");
    }
    vars->push_back(std::move(v));
  }
  for (size_t k = firstValue; k < call.params.size(); ++k) {
    const RpcParam& p = call.params[k];
    size_t at = k - firstValue;
    if (!p.name.empty()) {
      at = vars->size();
      for (size_t j = 0; j < vars->size(); ++j) {
        if (sameName((*vars)[j].name, p.name)) at = j;
      }
      if (at == vars->size()) {
        return SqlError::Make(8145, p.name + " is not a parameter for procedure " + call.name + ".");
      }
    } else if (at >= vars->size()) {
      return SqlError::Make(8144, "Procedure or function " + call.name + " has too many arguments specified.");
    }
    (*vars)[at].value = p.value;
    if (p.status & 0x01) (*ordinals)[at] = static_cast<int>(k);  // passed by reference
  }
  return {};
}

// Runs one procedure call of an RPC request and writes its reply: results,
// RETURNSTATUS, the prepared handle as RETURNVALUE, DONEPROC. False when an
// ATTENTION stopped it.
bool Session::runCall(const RpcCall& call, bool last) {
  bool was = inTx();
  uint64_t oldDescriptor = descriptor_;
  std::optional<int32_t> handle;
  std::vector<Variable> vars;
  std::vector<int> ordinals;
  auto finish = [&](const SqlError& error) {
    put(txChange(was, oldDescriptor, conn_->RolledBack()));
    put(returnStatus(error ? -6 : 0));
    if (handle) {
      ByteWriter w;
      w.U8(kTokenReturnValue);
      w.U16(0);  // ordinal of the handle parameter
      w.BVarchar(call.params.empty() ? "" : call.params[0].name);
      w.U8(0x01);     // an output parameter
      w.U32(0);       // user type
      w.U16(0x0001);  // nullable
      WireColumn c;
      c.kind = WireColumn::Kind::kInt;
      c.info = {kTypeIntN, 4};
      WriteTypeInfo(w, c.info);
      WriteValue(w, c, db::Int(*handle));
      put(w);
    }
    // Parameters passed by reference come back: an OUTPUT one with the value
    // the batch left, any other as it was passed.
    for (size_t k = 0; k < vars.size(); ++k) {
      if (ordinals[k] < 0) continue;
      ByteWriter w;
      WriteReturnValue(w, static_cast<uint16_t>(ordinals[k]), vars[k].name, vars[k].type,
                       vars[k].value ? *vars[k].value : db::Null(), conn_->DatabaseCollation());
      put(w);
    }
    put(doneToken(kTokenDoneProc, static_cast<uint16_t>((last ? kDoneFinal : kDoneMore) | (error ? kDoneError : 0)), 0,
                  0));
    if (last) endReply();
    return true;
  };
  auto fail = [&](const SqlError& e) {
    logError(e);
    put(messageToken(kTokenError, e, call.name));
    return finish(e);
  };
  auto missing = [&](std::string_view param) {
    return fail(SqlError::Make(201, "Procedure or function '" + call.name + "' expects parameter '" +
                                        std::string(param) + "', which was not supplied."));
  };
  auto paramText = [&](size_t k) { return k < call.params.size() ? textOf(call.params[k].value) : std::nullopt; };

  std::string sql;
  std::vector<ParamDecl> decls;
  size_t firstValue = 0;
  switch (call.procId) {
    case kProcExecuteSql: {
      std::optional<std::string> stmt = paramText(0);
      if (!stmt) return missing("@statement");
      sql = *stmt;
      if (std::optional<std::string> d = paramText(1)) {
        if (SqlError e = ParseParamDecls(*d, &decls)) return fail(e);
      }
      firstValue = 2;
      break;
    }
    case kProcPrepare:
    case kProcPrepExec: {
      std::optional<std::string> stmt = paramText(2);
      if (!stmt) return missing("@stmt");
      if (std::optional<std::string> d = paramText(1)) {
        if (SqlError e = ParseParamDecls(*d, &decls)) return fail(e);
      }
      handle = nextHandle_++;
      prepared_[*handle] = Prepared{*stmt, decls};
      if (call.procId == kProcPrepare) return finish({});
      sql = *stmt;
      firstValue = 3;
      break;
    }
    case kProcExecute:
    case kProcUnprepare: {
      if (call.params.empty() || db::IsNull(call.params[0].value)) return missing("@handle");
      const db::Value& v = call.params[0].value;
      int64_t h = std::holds_alternative<int64_t>(v) ? std::get<int64_t>(v) : -1;
      auto it = prepared_.find(static_cast<int32_t>(h));
      if (it == prepared_.end()) {
        return fail(SqlError::Make(8179, "Could not find prepared statement with handle " + std::to_string(h) + "."));
      }
      if (call.procId == kProcUnprepare) {
        prepared_.erase(it);
        return finish({});
      }
      sql = it->second.sql;
      decls = it->second.decls;
      firstValue = 1;
      break;
    }
    default:
      return fail(SqlError::Make(2812, "Could not find stored procedure '" + call.name + "'."));
  }
  if (SqlError e = bindCall(call, firstValue, decls, &vars, &ordinals)) return fail(e);
  BatchResult result = runBatch(sql, &vars);
  logErrors(result);
  if (!writeStatements(result, true, "")) return false;
  return finish(result.error);
}

void Session::serveTransaction(const Message& m) {
  ByteReader r(m.data);
  skipAllHeaders(r);
  uint16_t request = r.U16();
  bool was = inTx();
  uint64_t oldDescriptor = descriptor_;
  auto reply = [&](const SqlError& error, const std::string& change) {
    if (error) {
      logError(error);
      put(messageToken(kTokenError, error, ""));
    }
    put(change);
    put(doneToken(kTokenDone, error ? kDoneError : kDoneFinal, 0, 0));
    endReply();
  };
  // A transaction or save-point name is a B_VARBYTE: its length counts
  // bytes of UTF-16 text. It goes on as a bracketed T-SQL name ("" when none).
  auto readName = [&] {
    uint8_t bytes = r.U8();
    std::string name = r.Utf16(bytes / 2);
    r.Skip(bytes % 2);
    if (name.empty()) return name;
    std::string quoted = "[";
    for (char c : name) quoted += c == ']' ? "]]" : std::string(1, c);
    return quoted + "]";
  };
  constexpr uint16_t kBegin = 5, kCommit = 7, kRollback = 8, kSave = 9;
  // A nested begin counts like BEGIN TRAN; the outermost one waits for the
  // first request that runs in it. False when the reply has gone out already
  // (a pending transaction could not start).
  auto begin = [&](const std::string& name, SqlError* error) {
    if (!inTx()) {
      pendingBegin_ = true;
      pendingName_ = name;
      return true;
    }
    if (!enterRequest()) return false;
    if (pendingBegin_) return true;  // an ATTENTION stopped it; the acknowledgement follows
    *error = conn_->Execute("BEGIN TRANSACTION").error;
    return true;
  };
  if (request == kBegin) {
    r.U8();  // isolation level: SQLite's transactions are serializable anyway
    std::string name = readName();
    SqlError error;
    if (!begin(name, &error)) return;
    reply(error, txChange(was, oldDescriptor, false));
    return;
  }
  if (request != kCommit && request != kRollback && request != kSave) {
    reply(Unsupported("transaction manager request " + std::to_string(request)), "");
    return;
  }
  std::string name = readName();
  // Without a transaction each request fails as its T-SQL statement does.
  if (!inTx()) {
    reply(request == kCommit
              ? SqlError::Make(msg::kCommitWithoutBegin,
                               "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.")
          : request == kRollback
              ? SqlError::Make(msg::kRollbackWithoutBegin,
                               "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.")
              : SqlError::Make(msg::kSaveWithoutTransaction,
                               "Cannot issue SAVE TRANSACTION when there is no active transaction."),
          "");
    return;
  }
  // A save point, or a rollback to one, needs the transaction TM began.
  if ((request == kSave || (request == kRollback && !name.empty())) && pendingBegin_) {
    if (!enterRequest()) return;
    if (pendingBegin_) return;  // an ATTENTION stopped it; the acknowledgement follows
  }
  if (request == kSave) {
    reply(name.empty() ? SyntaxNear("") : conn_->Execute("SAVE TRANSACTION " + name).error, "");
    return;
  }
  bool beginAgain = !r.AtEnd() && (r.U8() & 0x01) != 0;
  std::string nextName;
  if (beginAgain) {
    r.U8();  // isolation level
    nextName = readName();
  }
  // Like COMMIT TRAN, a commit ends one level of nesting; a rollback ends
  // them all, or goes back to the save point it names.
  SqlError error;
  if (conn_->TranCount() > 0) {
    error = conn_->Execute(request == kCommit ? "COMMIT TRANSACTION" : "ROLLBACK TRANSACTION " + name).error;
  }
  if (conn_->TranCount() == 0) pendingBegin_ = false;
  if (error) {
    reply(error, txChange(was, oldDescriptor, conn_->RolledBack()));
    return;
  }
  std::string change = txChange(was, oldDescriptor, request == kRollback);
  if (beginAgain) {
    bool before = inTx();
    uint64_t descriptor = descriptor_;
    if (!begin(nextName, &error)) return;
    change += txChange(before, descriptor, false);
  }
  reply(error, change);
}

}  // namespace tenvo::shopdb::tds
