// The bytes of the TDS protocol (version 7.4, what SQL Server 2012 and later
// speak): packet and token codes, and little-endian readers and writers for
// message payloads. A message is one or more packets; each packet starts with
// an 8-byte header (type, status, big-endian length, SPID, packet number,
// window) and the last one of a message has the end-of-message status bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tenvo::shopdb::tds {

// Packet types.
inline constexpr uint8_t kPacketSqlBatch = 0x01;
inline constexpr uint8_t kPacketRpc = 0x03;
inline constexpr uint8_t kPacketReply = 0x04;
inline constexpr uint8_t kPacketAttention = 0x06;
inline constexpr uint8_t kPacketTransaction = 0x0E;
inline constexpr uint8_t kPacketLogin7 = 0x10;
inline constexpr uint8_t kPacketPrelogin = 0x12;

// Packet status bits.
inline constexpr uint8_t kStatusEom = 0x01;
inline constexpr uint8_t kStatusIgnore = 0x02;           // the client dropped this message
inline constexpr uint8_t kStatusResetConnection = 0x08;  // and 0x10 (keeping the transaction)
inline constexpr uint8_t kStatusResetKeepTran = 0x10;

inline constexpr size_t kHeaderSize = 8;

// Token codes of server replies.
inline constexpr uint8_t kTokenReturnStatus = 0x79;
inline constexpr uint8_t kTokenColMetadata = 0x81;
inline constexpr uint8_t kTokenError = 0xAA;
inline constexpr uint8_t kTokenInfo = 0xAB;
inline constexpr uint8_t kTokenReturnValue = 0xAC;
inline constexpr uint8_t kTokenLoginAck = 0xAD;
inline constexpr uint8_t kTokenRow = 0xD1;
inline constexpr uint8_t kTokenEnvChange = 0xE3;
inline constexpr uint8_t kTokenDone = 0xFD;
inline constexpr uint8_t kTokenDoneProc = 0xFE;
inline constexpr uint8_t kTokenDoneInProc = 0xFF;

// DONE status bits.
inline constexpr uint16_t kDoneFinal = 0x0000;
inline constexpr uint16_t kDoneMore = 0x0001;
inline constexpr uint16_t kDoneError = 0x0002;
inline constexpr uint16_t kDoneCount = 0x0010;
inline constexpr uint16_t kDoneAttention = 0x0020;

// ENVCHANGE types.
inline constexpr uint8_t kEnvDatabase = 1;
inline constexpr uint8_t kEnvLanguage = 2;
inline constexpr uint8_t kEnvPacketSize = 4;
inline constexpr uint8_t kEnvCollation = 7;
inline constexpr uint8_t kEnvBeginTran = 8;
inline constexpr uint8_t kEnvCommitTran = 9;
inline constexpr uint8_t kEnvRollbackTran = 10;

// The client broke the protocol (or the message is cut short): the
// connection cannot go on.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a payload front to back. Every read past the end throws
// ProtocolError.
class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}

  uint8_t U8();
  uint16_t U16();
  uint16_t U16BE();
  uint32_t U32();
  uint64_t U64();
  int16_t I16() { return static_cast<int16_t>(U16()); }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  int64_t I64() { return static_cast<int64_t>(U64()); }
  std::string_view Bytes(size_t n);
  // `units` UTF-16LE code units, as UTF-8.
  std::string Utf16(size_t units);
  // B_VARCHAR and US_VARCHAR: a length in code units, then the text.
  std::string BVarchar() { return Utf16(U8()); }
  std::string UsVarchar() { return Utf16(U16()); }
  void Skip(size_t n) { Bytes(n); }

  size_t pos() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool AtEnd() const { return pos_ >= data_.size(); }
  std::string_view data() const { return data_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Builds a payload.
class ByteWriter {
 public:
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v);
  void U16BE(uint16_t v);
  void U32(uint32_t v);
  void U64(uint64_t v);
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void Bytes(std::string_view b) { out_.append(b); }
  // UTF-8 text as UTF-16LE; returns the number of code units written.
  size_t Utf16(std::string_view utf8);
  // B_VARCHAR (at most 255 code units) and US_VARCHAR (at most 65535).
  void BVarchar(std::string_view utf8);
  void UsVarchar(std::string_view utf8);
  // Overwrites two bytes written earlier (a length known only afterwards).
  void PatchU16(size_t at, uint16_t v);

  size_t size() const { return out_.size(); }
  const std::string& str() const { return out_; }
  std::string& str() { return out_; }
  void clear() { out_.clear(); }

 private:
  std::string out_;
};

// UTF-8 text as UTF-16 code units, and back (unpaired surrogates and invalid
// bytes become U+FFFD).
std::u16string ToUtf16(std::string_view utf8);
std::string FromUtf16(std::u16string_view units);

}  // namespace tenvo::shopdb::tds
