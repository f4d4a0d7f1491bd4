#include "util/lumar_des.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "util/gbk.h"

// Why DES in ECB mode with zero padding and a key made from a short word: the
// front-end program stores the database credentials this way, and the service
// has to read what it wrote, so the scheme is fixed by that program, not chosen
// for strength. It hides the credentials from a casual look at the settings
// file and nothing more; the key text is a fixed setting of the client.
//
// The block cipher is plain FIPS 46-3 DES, table-driven and written for
// clarity: it runs for two short texts at start-up. Blocks and keys are held in
// 64-bit integers, and bit positions count from the most significant bit, so
// bit 0 here is bit 1 of the standard (the top bit of the first byte).

namespace tenvo::util {
namespace {

constexpr const char* kTrailingZeroError = "最后一个字符为空";

// The published DES tables, as 0-based bit positions: output bit i of a
// permutation is input bit Table[i].

// Initial permutation IP.
constexpr std::array<std::uint8_t, 64> BitIP = {
    57, 49, 41, 33, 25, 17,  9,  1,
    59, 51, 43, 35, 27, 19, 11,  3,
    61, 53, 45, 37, 29, 21, 13,  5,
    63, 55, 47, 39, 31, 23, 15,  7,
    56, 48, 40, 32, 24, 16,  8,  0,
    58, 50, 42, 34, 26, 18, 10,  2,
    60, 52, 44, 36, 28, 20, 12,  4,
    62, 54, 46, 38, 30, 22, 14,  6,
};

// Final permutation, the inverse of IP.
constexpr std::array<std::uint8_t, 64> BitCP = {
    39,  7, 47, 15, 55, 23, 63, 31,
    38,  6, 46, 14, 54, 22, 62, 30,
    37,  5, 45, 13, 53, 21, 61, 29,
    36,  4, 44, 12, 52, 20, 60, 28,
    35,  3, 43, 11, 51, 19, 59, 27,
    34,  2, 42, 10, 50, 18, 58, 26,
    33,  1, 41,  9, 49, 17, 57, 25,
    32,  0, 40,  8, 48, 16, 56, 24,
};

// Expansion E: the 32-bit half block to 48 bits.
constexpr std::array<std::uint8_t, 48> BitExp = {
    31,  0,  1,  2,  3,  4,
     3,  4,  5,  6,  7,  8,
     7,  8,  9, 10, 11, 12,
    11, 12, 13, 14, 15, 16,
    15, 16, 17, 18, 19, 20,
    19, 20, 21, 22, 23, 24,
    23, 24, 25, 26, 27, 28,
    27, 28, 29, 30, 31,  0,
};

// Permutation P of the S-box output.
constexpr std::array<std::uint8_t, 32> BitPM = {
    15,  6, 19, 20, 28, 11, 27, 16,
     0, 14, 22, 25,  4, 17, 30,  9,
     1,  7, 23, 13, 31, 26,  2,  8,
    18, 12, 29,  5, 21, 10,  3, 24,
};

// Permuted choice 1: the 56 key bits that count (each byte's lowest bit is
// left out), as the halves C and D.
constexpr std::array<std::uint8_t, 56> BitPMC1 = {
    56, 48, 40, 32, 24, 16,  8,
     0, 57, 49, 41, 33, 25, 17,
     9,  1, 58, 50, 42, 34, 26,
    18, 10,  2, 59, 51, 43, 35,
    62, 54, 46, 38, 30, 22, 14,
     6, 61, 53, 45, 37, 29, 21,
    13,  5, 60, 52, 44, 36, 28,
    20, 12,  4, 27, 19, 11,  3,
};

// Permuted choice 2: a 48-bit round key from the shifted C and D.
constexpr std::array<std::uint8_t, 48> BitPMC2 = {
    13, 16, 10, 23,  0,  4,
     2, 27, 14,  5, 20,  9,
    22, 18, 11,  3, 25,  7,
    15,  6, 26, 19, 12,  1,
    40, 51, 30, 36, 46, 54,
    29, 39, 50, 44, 32, 47,
    43, 48, 38, 55, 33, 52,
    45, 41, 49, 35, 28, 31,
};

// S1 to S8, each 4 rows of 16, row-major. A 6-bit group b1..b6 picks row b1b6
// and column b2b3b4b5.
constexpr std::uint8_t sBox[8][64] = {
    {  // S1
        14,  4, 13,  1,  2, 15, 11,  8,  3, 10,  6, 12,  5,  9,  0,  7,
         0, 15,  7,  4, 14,  2, 13,  1, 10,  6, 12, 11,  9,  5,  3,  8,
         4,  1, 14,  8, 13,  6,  2, 11, 15, 12,  9,  7,  3, 10,  5,  0,
        15, 12,  8,  2,  4,  9,  1,  7,  5, 11,  3, 14, 10,  0,  6, 13,
    },
    {  // S2
        15,  1,  8, 14,  6, 11,  3,  4,  9,  7,  2, 13, 12,  0,  5, 10,
         3, 13,  4,  7, 15,  2,  8, 14, 12,  0,  1, 10,  6,  9, 11,  5,
         0, 14,  7, 11, 10,  4, 13,  1,  5,  8, 12,  6,  9,  3,  2, 15,
        13,  8, 10,  1,  3, 15,  4,  2, 11,  6,  7, 12,  0,  5, 14,  9,
    },
    {  // S3
        10,  0,  9, 14,  6,  3, 15,  5,  1, 13, 12,  7, 11,  4,  2,  8,
        13,  7,  0,  9,  3,  4,  6, 10,  2,  8,  5, 14, 12, 11, 15,  1,
        13,  6,  4,  9,  8, 15,  3,  0, 11,  1,  2, 12,  5, 10, 14,  7,
         1, 10, 13,  0,  6,  9,  8,  7,  4, 15, 14,  3, 11,  5,  2, 12,
    },
    {  // S4
         7, 13, 14,  3,  0,  6,  9, 10,  1,  2,  8,  5, 11, 12,  4, 15,
        13,  8, 11,  5,  6, 15,  0,  3,  4,  7,  2, 12,  1, 10, 14,  9,
        10,  6,  9,  0, 12, 11,  7, 13, 15,  1,  3, 14,  5,  2,  8,  4,
         3, 15,  0,  6, 10,  1, 13,  8,  9,  4,  5, 11, 12,  7,  2, 14,
    },
    {  // S5
         2, 12,  4,  1,  7, 10, 11,  6,  8,  5,  3, 15, 13,  0, 14,  9,
        14, 11,  2, 12,  4,  7, 13,  1,  5,  0, 15, 10,  3,  9,  8,  6,
         4,  2,  1, 11, 10, 13,  7,  8, 15,  9, 12,  5,  6,  3,  0, 14,
        11,  8, 12,  7,  1, 14,  2, 13,  6, 15,  0,  9, 10,  4,  5,  3,
    },
    {  // S6
        12,  1, 10, 15,  9,  2,  6,  8,  0, 13,  3,  4, 14,  7,  5, 11,
        10, 15,  4,  2,  7, 12,  9,  5,  6,  1, 13, 14,  0, 11,  3,  8,
         9, 14, 15,  5,  2,  8, 12,  3,  7,  0,  4, 10,  1, 13, 11,  6,
         4,  3,  2, 12,  9,  5, 15, 10, 11, 14,  1,  7,  6,  0,  8, 13,
    },
    {  // S7
         4, 11,  2, 14, 15,  0,  8, 13,  3, 12,  9,  7,  5, 10,  6,  1,
        13,  0, 11,  7,  4,  9,  1, 10, 14,  3,  5, 12,  2, 15,  8,  6,
         1,  4, 11, 13, 12,  3,  7, 14, 10, 15,  6,  8,  0,  5,  9,  2,
         6, 11, 13,  8,  1,  4, 10,  7,  9,  5,  0, 15, 14,  2,  3, 12,
    },
    {  // S8
        13,  2,  8,  4,  6, 15, 11,  1, 10,  9,  3, 14,  5,  0, 12,  7,
         1, 15, 13,  8, 10,  3,  7,  4, 12,  5,  6, 11,  0, 14,  9,  2,
         7, 11,  4,  1,  9, 12, 14,  2,  0,  6, 10, 13, 15,  3,  5,  8,
         2,  1, 14,  7,  4, 10,  8, 13, 15, 12,  9,  0,  3,  5,  6, 11,
    },
};

// How far the key halves C and D rotate left before each round.
constexpr std::array<std::uint8_t, 16> kKeyShifts = {1, 1, 2, 2, 2, 2, 2, 2,
                                                     1, 2, 2, 2, 2, 2, 2, 1};

using RoundKeys = std::array<std::uint64_t, 16>;  // 48 bits each

enum class Direction { kEncipher, kDecipher };

// Applies a bit table to the low `inWidth` bits of `in`; the result has as many
// bits as the table has entries.
template <std::size_t N>
std::uint64_t permute(std::uint64_t in, unsigned inWidth, const std::array<std::uint8_t, N>& table) {
  std::uint64_t out = 0;
  for (std::uint8_t pos : table) out = (out << 1) | ((in >> (inWidth - 1 - pos)) & 1);
  return out;
}

std::uint32_t rotateLeft28(std::uint32_t half, unsigned by) {
  return ((half << by) | (half >> (28 - by))) & 0x0FFFFFFF;
}

// The DES key schedule. The key is the first 8 bytes of the key text, with
// zero bytes in the places a shorter text leaves empty.
RoundKeys makeKey(std::string_view keyText) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const unsigned char b = i < keyText.size() ? static_cast<unsigned char>(keyText[i]) : 0;
    key = (key << 8) | b;
  }
  const std::uint64_t cd = permute(key, 64, BitPMC1);
  std::uint32_t c = static_cast<std::uint32_t>(cd >> 28);
  std::uint32_t d = static_cast<std::uint32_t>(cd & 0x0FFFFFFF);
  RoundKeys keys{};
  for (std::size_t round = 0; round < keys.size(); ++round) {
    c = rotateLeft28(c, kKeyShifts[round]);
    d = rotateLeft28(d, kKeyShifts[round]);
    keys[round] = permute((std::uint64_t{c} << 28) | d, 56, BitPMC2);
  }
  return keys;
}

// The round function f(R, K): expand, mix in the round key, substitute, permute.
std::uint32_t roundFunction(std::uint32_t right, std::uint64_t roundKey) {
  const std::uint64_t mixed = permute(right, 32, BitExp) ^ roundKey;
  std::uint32_t substituted = 0;
  for (unsigned box = 0; box < 8; ++box) {
    const unsigned group = static_cast<unsigned>(mixed >> (42 - 6 * box)) & 0x3F;
    const unsigned row = ((group >> 4) & 0x2) | (group & 0x1);
    const unsigned column = (group >> 1) & 0xF;
    substituted = (substituted << 4) | sBox[box][row * 16 + column];
  }
  return static_cast<std::uint32_t>(permute(substituted, 32, BitPM));
}

// One 64-bit block through the sixteen rounds; deciphering is the same network
// with the round keys taken in reverse order.
std::uint64_t cryptBlock(std::uint64_t block, const RoundKeys& keys, Direction direction) {
  const std::uint64_t permuted = permute(block, 64, BitIP);
  std::uint32_t left = static_cast<std::uint32_t>(permuted >> 32);
  std::uint32_t right = static_cast<std::uint32_t>(permuted);
  for (std::size_t round = 0; round < keys.size(); ++round) {
    const std::uint64_t key = direction == Direction::kEncipher ? keys[round] : keys[15 - round];
    const std::uint32_t next = left ^ roundFunction(right, key);
    left = right;
    right = next;
  }
  // The halves swap once more after the last round.
  return permute((std::uint64_t{right} << 32) | left, 64, BitCP);
}

// ECB over every whole 8-byte block of `bytes`; a partial block at the end is
// dropped.
std::string cryptBlocks(std::string_view bytes, const RoundKeys& keys, Direction direction) {
  std::string out;
  out.reserve(bytes.size() / 8 * 8);
  for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    std::uint64_t block = 0;
    for (std::size_t i = 0; i < 8; ++i) block = (block << 8) | static_cast<unsigned char>(bytes[at + i]);
    block = cryptBlock(block, keys, direction);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(block >> shift));
  }
  return out;
}

std::string encodeHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal digits in either case to bytes. A bad character is reported
// before an odd length, so the error names the first thing actually wrong.
Result<std::string> decodeHex(std::string_view hex) {
  for (char c : hex) {
    if (hexValue(c) >= 0) continue;
    const auto b = static_cast<unsigned char>(c);
    char text[64];
    if (b >= 0x20 && b < 0x7F) {
      std::snprintf(text, sizeof text, "encoding/hex: invalid byte: U+%04X '%c'", b, c);
    } else {
      std::snprintf(text, sizeof text, "encoding/hex: invalid byte: U+%04X", b);
    }
    return {{}, Error::New(text)};
  }
  if (hex.size() % 2 != 0) return {{}, Error::New("encoding/hex: odd length hex string")};
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(hexValue(hex[i]) << 4 | hexValue(hex[i + 1])));
  }
  return {std::move(out), {}};
}

}  // namespace

Result<std::string> LumarDes::EncryStr(std::string_view text, std::string_view key) {
  // Zero bytes are the padding, so a text that ends in one would lose it.
  if (!text.empty() && text.back() == '\0') return {{}, Error::New(kTrailingZeroError)};
  std::string plain = Utf8ToGbk(text);
  plain.resize((plain.size() + 7) / 8 * 8, '\0');
  return {cryptBlocks(plain, makeKey(key), Direction::kEncipher), {}};
}

Result<std::string> LumarDes::DecryStr(std::string_view cipher, std::string_view key) {
  std::string plain = cryptBlocks(cipher, makeKey(key), Direction::kDecipher);
  const std::size_t kept = plain.find_last_not_of('\0');
  plain.erase(kept == std::string::npos ? 0 : kept + 1);
  return {GbkToUtf8(plain), {}};
}

Result<std::string> LumarDes::LumarEncryStr(std::string_view text, std::string_view key) {
  auto [cipher, err] = EncryStr(text, key);
  if (err) return {{}, err};
  return {encodeHex(cipher), {}};
}

Result<std::string> LumarDes::LumarDecryStr(std::string_view hex, std::string_view key) {
  auto [cipher, err] = decodeHex(hex);
  if (err) return {{}, err};
  return DecryStr(cipher, key);
}

}  // namespace tenvo::util
