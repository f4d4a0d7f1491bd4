// A minimal TDS client for the tests that look at the protocol itself:
// packets, their sizes and headers, ATTENTION, IGNORE, transaction-manager
// requests and RPC calls that FreeTDS never makes. It builds requests by
// hand and hands back raw replies; Tokens splits a reply into its tokens, and
// TokenReader takes result types, values and return values out of one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tenvo::tds_testing {

// One reply packet as it arrived.
struct Packet {
  uint8_t type = 0;
  uint8_t status = 0;
  uint16_t length = 0;
  uint16_t spid = 0;
  std::string payload;
};

// One token of a reply. Result sets are read for INTN and NVARCHAR columns
// only (all these tests select).
struct Token {
  uint8_t type = 0;
  uint16_t status = 0;           // DONE, DONEPROC, DONEINPROC
  uint64_t count = 0;            // DONE...
  int32_t number = 0;            // ERROR, INFO: the message number; RETURNSTATUS: the value
  std::string body;              // tokens with a length: what follows the length
  std::vector<std::string> row;  // ROW: the values as text ("NULL" for null)
};

// A whole reply: its packets and their payloads joined.
struct Reply {
  std::vector<Packet> packets;
  std::string data;

  // The DONE, DONEPROC or DONEINPROC token that ends every reply: its token
  // code and status bits.
  uint8_t lastDoneToken() const { return data.size() >= 13 ? static_cast<uint8_t>(data[data.size() - 13]) : 0; }
  uint16_t lastDoneStatus() const {
    if (data.size() < 13) return 0xFFFF;
    size_t at = data.size() - 12;
    return static_cast<uint16_t>(static_cast<uint8_t>(data[at]) | static_cast<uint8_t>(data[at + 1]) << 8);
  }
};

// Little-endian payload building.
class Bytes {
 public:
  Bytes& u8(uint8_t v) {
    s_.push_back(static_cast<char>(v));
    return *this;
  }
  Bytes& u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
  Bytes& u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
  Bytes& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
  // ASCII text as UCS-2 (all these tests need).
  Bytes& ucs2(std::string_view ascii) {
    for (char c : ascii) u16(static_cast<uint8_t>(c));
    return *this;
  }
  Bytes& raw(std::string_view b) {
    s_.append(b);
    return *this;
  }
  const std::string& str() const { return s_; }
  size_t size() const { return s_.size(); }

 private:
  std::string s_;
};

// The tokens of a reply's data. Throws on a token it cannot read.
inline std::vector<Token> Tokens(std::string_view d) {
  size_t at = 0;
  auto need = [&](size_t n) {
    if (at + n > d.size()) throw std::runtime_error("reply ends inside a token");
  };
  auto u8 = [&] {
    need(1);
    return static_cast<uint8_t>(d[at++]);
  };
  auto u16 = [&] {
    uint16_t lo = u8();
    return static_cast<uint16_t>(lo | u8() << 8);
  };
  auto u32 = [&] {
    uint32_t lo = u16();
    return lo | static_cast<uint32_t>(u16()) << 16;
  };
  auto bytes = [&](size_t n) {
    need(n);
    std::string out(d.substr(at, n));
    at += n;
    return out;
  };
  std::vector<uint8_t> columns;  // the types of the current result's columns
  std::vector<Token> out;
  while (at < d.size()) {
    Token t;
    t.type = u8();
    switch (t.type) {
      case 0xFD:
      case 0xFE:
      case 0xFF:
        t.status = u16();
        u16();  // current command
        t.count = u32();
        t.count |= static_cast<uint64_t>(u32()) << 32;
        break;
      case 0x79:
        t.number = static_cast<int32_t>(u32());
        break;
      case 0xAA:
      case 0xAB:
      case 0xAD:
      case 0xE3:
        t.body = bytes(u16());
        if (t.type == 0xAA || t.type == 0xAB) {
          uint32_t n = 0;
          for (int k = 3; k >= 0; --k) n = n << 8 | static_cast<uint8_t>(t.body.at(static_cast<size_t>(k)));
          t.number = static_cast<int32_t>(n);
        }
        break;
      case 0x81: {
        columns.assign(u16(), 0);
        for (uint8_t& type : columns) {
          u32();  // user type
          u16();  // flags
          type = u8();
          if (type == 0x26) {
            u8();
          } else if (type == 0xE7) {
            u16();
            bytes(5);
          } else {
            throw std::runtime_error("column type " + std::to_string(type) + " not read here");
          }
          bytes(2 * size_t{u8()});  // name
        }
        break;
      }
      case 0xD1:
        for (uint8_t type : columns) {
          if (type == 0x26) {
            uint8_t n = u8();
            int64_t v = 0;
            std::string b = bytes(n);
            for (size_t k = n; k-- > 0;) v = v << 8 | static_cast<uint8_t>(b[k]);
            if (n == 4) v = static_cast<int32_t>(v);
            t.row.push_back(n == 0 ? "NULL" : std::to_string(v));
          } else {
            uint16_t n = u16();
            std::string text;
            if (n != 0xFFFF) {
              std::string b = bytes(n);
              for (size_t k = 0; k < b.size(); k += 2) text += b[k];  // ASCII
            }
            t.row.push_back(n == 0xFFFF ? "NULL" : text);
          }
        }
        break;
      default:
        throw std::runtime_error("token " + std::to_string(t.type) + " not read here");
    }
    out.push_back(std::move(t));
  }
  return out;
}

// The tokens of a reply, as far as these tests read them: result column
// types, rows and RETURNVALUEs with their values as text (integers and
// decimals in digits, money with four decimals, Unicode text as ASCII,
// single-byte text as its bytes, NULL as nothing), and the numbers of the
// errors.
struct WireType {
  uint8_t type = 0;
  uint32_t length = 0;
  uint8_t precision = 0, scale = 0;
  std::string collation;               // text types: the five bytes
  std::vector<std::string> tableName;  // TEXT, NTEXT, IMAGE columns (ASCII)
};
using WireValue = std::optional<std::string>;
struct WireReturnValue {
  uint16_t ordinal = 0;
  std::string name;
  WireType type;
  WireValue value;
};
struct ReplyTokens {
  std::vector<std::vector<WireType>> results;  // the column types of each result set
  std::vector<std::vector<WireValue>> rows;    // all rows, of all results
  std::vector<WireReturnValue> returnValues;
  std::vector<int32_t> errors;
};

class TokenReader {
 public:
  explicit TokenReader(std::string_view data) : d_(data) {}

  ReplyTokens Read() {
    ReplyTokens t;
    while (at_ < d_.size()) {
      uint8_t token = u8();
      switch (token) {
        case 0x81: {  // COLMETADATA
          uint16_t count = u16();
          columns_.clear();
          for (uint16_t k = 0; k < count && count != 0xFFFF; ++k) {
            skip(6);  // user type, flags
            columns_.push_back(typeInfo());
            if (hasTextPointer(columns_.back())) {
              for (size_t parts = u8(); parts > 0; --parts) columns_.back().tableName.push_back(ascii(2 * u16()));
            }
            skip(2 * u8());  // name
          }
          t.results.push_back(columns_);
          break;
        }
        case 0xD1: {  // ROW
          std::vector<WireValue> row;
          for (const WireType& c : columns_) row.push_back(value(c));
          t.rows.push_back(std::move(row));
          break;
        }
        case 0xAC: {  // RETURNVALUE
          WireReturnValue r;
          r.ordinal = u16();
          size_t chars = u8();
          for (size_t k = 0; k < chars; ++k) r.name += static_cast<char>(u16());
          skip(7);  // status, user type, flags
          r.type = typeInfo();
          r.value = value(r.type);
          t.returnValues.push_back(std::move(r));
          break;
        }
        case 0xAA: {  // ERROR
          size_t length = u16();
          t.errors.push_back(static_cast<int32_t>(u32()));
          skip(length - 4);
          break;
        }
        case 0xAB:  // INFO, ENVCHANGE, LOGINACK
        case 0xE3:
        case 0xAD: skip(u16()); break;
        case 0x79: skip(4); break;  // RETURNSTATUS
        case 0xFD:
        case 0xFE:
        case 0xFF: skip(12); break;  // DONE, DONEPROC, DONEINPROC
        default: throw std::runtime_error("unexpected token " + std::to_string(token));
      }
    }
    return t;
  }

 private:
  uint8_t u8() {
    if (at_ >= d_.size()) throw std::runtime_error("reply ends inside a token");
    return static_cast<uint8_t>(d_[at_++]);
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }
  void skip(size_t n) {
    if (at_ + n > d_.size()) throw std::runtime_error("reply ends inside a token");
    at_ += n;
  }

  std::string bytes(size_t n) {
    if (at_ + n > d_.size()) throw std::runtime_error("reply ends inside a token");
    std::string out(d_.substr(at_, n));
    at_ += n;
    return out;
  }
  // UTF-16 text of n bytes, ASCII only here.
  std::string ascii(size_t n) {
    std::string out;
    for (size_t k = 0; k < n; k += 2) out += static_cast<char>(u16());
    return out;
  }
  static bool hasTextPointer(const WireType& t) { return t.type == 0x23 || t.type == 0x63 || t.type == 0x22; }
  static bool isNational(const WireType& t) { return t.type == 0xE7 || t.type == 0xEF || t.type == 0x63; }

  WireType typeInfo() {
    WireType t;
    t.type = u8();
    switch (t.type) {
      case 0xE7:  // NVARCHAR, NCHAR, BIGVARCHAR, BIGCHAR: length and collation
      case 0xEF:
      case 0xA7:
      case 0xAF:
        t.length = u16();
        t.collation = bytes(5);
        break;
      case 0x23:  // TEXT, NTEXT: long length and collation
      case 0x63:
        t.length = u32();
        t.collation = bytes(5);
        break;
      case 0x22:  // IMAGE: long length
        t.length = u32();
        break;
      case 0xA5:  // BIGVARBINARY, BIGBINARY
      case 0xAD: t.length = u16(); break;
      case 0x6A:  // DECIMALN, NUMERICN
      case 0x6C:
        t.length = u8();
        t.precision = u8();
        t.scale = u8();
        break;
      case 0x28: break;  // DATEN
      case 0x29:         // TIMEN, DATETIME2N, DATETIMEOFFSETN
      case 0x2A:
      case 0x2B: t.scale = u8(); break;
      default: t.length = u8(); break;  // INTN, BITN, FLTN, MONEYN, DATETIMN, GUID
    }
    return t;
  }

  WireValue value(const WireType& t) {
    bool text = t.type == 0xE7 || t.type == 0xEF || t.type == 0xA7 || t.type == 0xAF || hasTextPointer(t);
    if (text || t.type == 0xA5 || t.type == 0xAD) {
      std::string raw;
      if (t.length == 0xFFFF && !hasTextPointer(t)) {  // PLP: total length, chunks, an empty chunk
        uint64_t total = u32();
        total |= static_cast<uint64_t>(u32()) << 32;
        if (total == UINT64_MAX) return std::nullopt;
        for (uint32_t chunk = u32(); chunk != 0; chunk = u32()) raw += bytes(chunk);
      } else if (hasTextPointer(t)) {  // text pointer, timestamp, long length
        size_t pointer = u8();
        if (pointer == 0) return std::nullopt;
        skip(pointer + 8);
        raw = bytes(u32());
      } else {
        uint16_t n = u16();
        if (n == 0xFFFF) return std::nullopt;
        raw = bytes(n);
      }
      if (!text || !isNational(t)) return raw;
      std::string out;
      for (size_t k = 0; k + 1 < raw.size(); k += 2) out += raw[k];  // UTF-16, ASCII only here
      return out;
    }
    size_t n = u8();
    if (n == 0) return std::nullopt;
    if (t.type == 0x26 || t.type == 0x68) {  // INTN, BITN
      uint64_t raw = 0;
      for (size_t k = 0; k < n; ++k) raw |= static_cast<uint64_t>(u8()) << (8 * k);
      int shift = static_cast<int>(64 - 8 * n);
      return std::to_string(static_cast<int64_t>(raw << shift) >> shift);
    }
    if (t.type == 0x6E) {  // MONEYN: high half first
      int64_t v = 0;
      if (n == 4) {
        v = static_cast<int32_t>(u32());
      } else {
        uint64_t high = u32();
        v = static_cast<int64_t>(high << 32 | u32());
      }
      return scaled(v < 0, v < 0 ? 0 - static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v), 4);
    }
    if (t.type == 0x6A || t.type == 0x6C) {
      bool negative = u8() == 0;
      unsigned __int128 m = 0;
      for (size_t k = 0; k + 1 < n; ++k) m |= static_cast<unsigned __int128>(u8()) << (8 * k);
      return scaled(negative, m, t.scale);
    }
    std::string hex;
    for (size_t k = 0; k < n; ++k) {
      static const char* kDigits = "0123456789ABCDEF";
      uint8_t b = u8();
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
    }
    return hex;
  }

  static std::string scaled(bool negative, unsigned __int128 m, int scale) {
    std::string digits;
    do {
      digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
      m /= 10;
    } while (m > 0);
    while (static_cast<int>(digits.size()) <= scale) digits.insert(digits.begin(), '0');
    if (scale > 0) digits.insert(digits.size() - static_cast<size_t>(scale), ".");
    return (negative ? "-" : "") + digits;
  }

  std::string_view d_;
  size_t at_ = 0;
  std::vector<WireType> columns_;
};

class RawTdsClient {
 public:
  explicit RawTdsClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
    timeval tv{30, 0};  // a server that never answers fails the test instead of hanging it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawTdsClient() { close(fd_); }
  RawTdsClient(const RawTdsClient&) = delete;
  RawTdsClient& operator=(const RawTdsClient&) = delete;

  // Sends a message in packets of at most packetSize bytes; the last one has
  // lastStatus (end of message, and IGNORE when the client drops it).
  void Send(uint8_t type, std::string_view payload, size_t packetSize = 4096, uint8_t lastStatus = 0x01) {
    size_t room = packetSize - 8;
    size_t at = 0;
    uint8_t number = 1;
    do {
      std::string_view part = payload.substr(at, room);
      at += part.size();
      bool last = at >= payload.size();
      size_t length = 8 + part.size();
      std::string packet = {static_cast<char>(type),
                            static_cast<char>(last ? lastStatus : 0),
                            static_cast<char>(length >> 8),
                            static_cast<char>(length & 0xFF),
                            0,
                            0,
                            static_cast<char>(number++),
                            0};
      packet.append(part);
      sendAll(packet);
    } while (at < payload.size());
  }

  // The next packet of a reply.
  Packet ReadPacket() {
    std::string h = readExact(8);
    Packet p;
    p.type = static_cast<uint8_t>(h[0]);
    p.status = static_cast<uint8_t>(h[1]);
    p.length = static_cast<uint16_t>(static_cast<uint8_t>(h[2]) << 8 | static_cast<uint8_t>(h[3]));
    p.spid = static_cast<uint16_t>(static_cast<uint8_t>(h[4]) << 8 | static_cast<uint8_t>(h[5]));
    if (p.length < 8) throw std::runtime_error("bad packet length");
    p.payload = readExact(p.length - 8u);
    return p;
  }

  Reply ReadReply() {
    Reply r;
    do {
      r.packets.push_back(ReadPacket());
      r.data += r.packets.back().payload;
    } while (!(r.packets.back().status & 0x01));
    return r;
  }

  // PRELOGIN and LOGIN7 asking for TDS `version` and `database` (none: the
  // login's default); returns the login reply.
  Reply Login(const std::string& user, const std::string& password, uint32_t packetSize = 4096,
              uint32_t version = 0x74000004, const std::string& database = "") {
    Bytes pre;
    pre.u8(0).u8(0).u8(11).u8(0).u8(6);  // VERSION at 11, 6 bytes
    pre.u8(1).u8(0).u8(17).u8(0).u8(1);  // ENCRYPTION at 17, 1 byte
    pre.u8(0xFF);
    pre.raw(std::string("\x0b\x00\x00\x00\x00\x00", 6)).u8(2);  // encryption not supported
    Send(0x12, pre.str());
    ReadReply();

    std::string hidden;
    for (char c : password) {
      for (uint8_t b : {static_cast<uint8_t>(c), uint8_t{0}}) {
        hidden.push_back(static_cast<char>(static_cast<uint8_t>(b << 4 | b >> 4) ^ 0xA5));
      }
    }
    // Host, user, password, application, server, client library, language.
    const std::string fields[] = {"test-host", user, "", "raw-client", "127.0.0.1", "raw", ""};
    Bytes data;
    Bytes offsets;
    uint16_t at = 94;
    for (size_t k = 0; k < 7; ++k) {
      std::string_view text = fields[k];
      offsets.u16(at).u16(static_cast<uint16_t>(k == 2 ? password.size() : text.size()));
      if (k == 2) {
        data.raw(hidden);
        at = static_cast<uint16_t>(at + hidden.size());
      } else {
        data.ucs2(text);
        at = static_cast<uint16_t>(at + 2 * text.size());
      }
      if (k == 4) offsets.u16(0).u16(0);  // extension
    }
    const uint16_t databaseAt = at;
    data.ucs2(database);
    at = static_cast<uint16_t>(at + 2 * database.size());
    Bytes login;
    login.u32(static_cast<uint32_t>(94 + data.size())).u32(version).u32(packetSize);
    login.u32(0).u32(0).u32(0).u8(0xE0).u8(0x03).u8(0).u8(0).u32(0).u32(0x0409);
    login.raw(offsets.str());                                   // through the language
    login.u16(databaseAt).u16(static_cast<uint16_t>(database.size()));
    login.raw(std::string(6, '\0'));                            // client id
    login.u16(at).u16(0).u16(at).u16(0).u16(at).u16(0).u32(0);  // SSPI, attach file, new password, SSPI long
    login.raw(data.str());
    Send(0x10, login.str());
    return ReadReply();
  }

  // A SQL batch with the ALL_HEADERS TDS 7.2 requires.
  static std::string SqlBatch(std::string_view sql) {
    Bytes b;
    b.u32(22).u32(18).u16(2).u64(0).u32(1);
    b.ucs2(sql);
    return b.str();
  }

  // A transaction-manager request: its type and payload after ALL_HEADERS.
  static std::string TransactionRequest(uint16_t request, std::string_view payload) {
    Bytes b;
    b.u32(22).u32(18).u16(2).u64(0).u32(1);
    b.u16(request).raw(payload);
    return b.str();
  }

  void Attention() { Send(0x06, ""); }

 private:
  void sendAll(std::string_view b) {
    while (!b.empty()) {
      ssize_t n = send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      b.remove_prefix(static_cast<size_t>(n));
    }
  }
  std::string readExact(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) throw std::runtime_error("connection closed or timed out");
      got += static_cast<size_t>(r);
    }
    return out;
  }

  int fd_ = -1;
};

}  // namespace tenvo::tds_testing
