#include "shopdb/tds_wire.h"

#include "db/odbc_types.h"

namespace tenvo::shopdb::tds {

std::u16string ToUtf16(std::string_view utf8) { return db::odbc::Utf8ToUtf16(utf8); }
std::string FromUtf16(std::u16string_view units) { return db::odbc::Utf16ToUtf8(units); }

std::string_view ByteReader::Bytes(size_t n) {
  if (n > remaining()) throw ProtocolError("message ends inside a value");
  std::string_view out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

uint8_t ByteReader::U8() { return static_cast<uint8_t>(Bytes(1)[0]); }

uint16_t ByteReader::U16() {
  std::string_view b = Bytes(2);
  return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8);
}

uint16_t ByteReader::U16BE() {
  std::string_view b = Bytes(2);
  return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) << 8 | static_cast<uint8_t>(b[1]));
}

uint32_t ByteReader::U32() {
  std::string_view b = Bytes(4);
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<uint8_t>(b[static_cast<size_t>(k)]);
  return v;
}

uint64_t ByteReader::U64() {
  uint64_t lo = U32();
  uint64_t hi = U32();
  return hi << 32 | lo;
}

std::string ByteReader::Utf16(size_t units) {
  std::string_view b = Bytes(units * 2);
  std::u16string u(units, u'\0');
  for (size_t k = 0; k < units; ++k) {
    u[k] = static_cast<char16_t>(static_cast<uint8_t>(b[2 * k]) | static_cast<uint8_t>(b[2 * k + 1]) << 8);
  }
  return FromUtf16(u);
}

void ByteWriter::U16(uint16_t v) {
  U8(static_cast<uint8_t>(v));
  U8(static_cast<uint8_t>(v >> 8));
}

void ByteWriter::U16BE(uint16_t v) {
  U8(static_cast<uint8_t>(v >> 8));
  U8(static_cast<uint8_t>(v));
}

void ByteWriter::U32(uint32_t v) {
  for (int k = 0; k < 4; ++k) U8(static_cast<uint8_t>(v >> (8 * k)));
}

void ByteWriter::U64(uint64_t v) {
  U32(static_cast<uint32_t>(v));
  U32(static_cast<uint32_t>(v >> 32));
}

size_t ByteWriter::Utf16(std::string_view utf8) {
  std::u16string u = ToUtf16(utf8);
  for (char16_t c : u) U16(static_cast<uint16_t>(c));
  return u.size();
}

namespace {

// The longest prefix of `utf8` that is at most `units` UTF-16 code units,
// without splitting a surrogate pair.
std::u16string clipped(std::string_view utf8, size_t units) {
  std::u16string u = ToUtf16(utf8);
  if (u.size() > units) {
    u.resize(units);
    if (!u.empty() && u.back() >= 0xD800 && u.back() <= 0xDBFF) u.pop_back();
  }
  return u;
}

}  // namespace

void ByteWriter::BVarchar(std::string_view utf8) {
  std::u16string u = clipped(utf8, 255);
  U8(static_cast<uint8_t>(u.size()));
  for (char16_t c : u) U16(static_cast<uint16_t>(c));
}

void ByteWriter::UsVarchar(std::string_view utf8) {
  std::u16string u = clipped(utf8, 65535);
  U16(static_cast<uint16_t>(u.size()));
  for (char16_t c : u) U16(static_cast<uint16_t>(c));
}

void ByteWriter::PatchU16(size_t at, uint16_t v) {
  out_[at] = static_cast<char>(v & 0xFF);
  out_[at + 1] = static_cast<char>(v >> 8);
}

}  // namespace tenvo::shopdb::tds
