#include "util/lumar_des.h"

#include <gtest/gtest.h>
#ifndef TENVO_NO_OPENSSL_REFERENCE
#include <openssl/evp.h>
#include <openssl/provider.h>
#endif

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>

#include "support/test_support.h"
#include "util/gbk.h"

namespace tenvo::util {
namespace {

using namespace std::string_view_literals;

// The key text the client deciphers its database credentials with.
constexpr std::string_view kClientKey = "mavro";

using tenvo::testing::ToHex;

std::string ToLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

#ifndef TENVO_NO_OPENSSL_REFERENCE
// DES-ECB from OpenSSL, the independent reference the cipher is checked
// against. OpenSSL 3 keeps DES in its legacy provider; loading a provider by
// hand stops the default one from loading by itself, so both are loaded.
std::string OpenSslDesEcb(std::string_view data, std::string_view key8) {
  static const bool providers = OSSL_PROVIDER_load(nullptr, "legacy") != nullptr &&
                                OSSL_PROVIDER_load(nullptr, "default") != nullptr;
  if (!providers || key8.size() != 8 || data.size() % 8 != 0) {
    ADD_FAILURE() << "OpenSSL reference cannot run";
    return {};
  }
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
      EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr), &EVP_CIPHER_free);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       &EVP_CIPHER_CTX_free);
  std::string out(data.size() + 8, '\0');
  int len = 0;
  int tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (!cipher || !ctx ||
      EVP_EncryptInit_ex2(ctx.get(), cipher.get(),
                          reinterpret_cast<const unsigned char*>(key8.data()), nullptr,
                          nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &tail) != 1) {
    ADD_FAILURE() << "OpenSSL DES-ECB failed";
    return {};
  }
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}
#endif

// Published DES vectors whose plaintext bytes are also GBK text, so they run
// through the whole text path. Key and cipher are hexadecimal.
TEST(LumarDesTest, PublishedVectors) {
  struct Case {
    std::string_view key;
    std::string_view text;  // UTF-8 of the GBK plaintext bytes
    std::string_view stored;
  };
  const Case cases[] = {
      // Plaintext 0123456789ABCDEF.
      {"\x13\x34\x57\x79\x9B\xBC\xDF\xF1", "\x01#Eg\xE5\xA3\x82\xE6\x83\x8B", "85E813540F0AB405"},
      // Plaintext 4E6F772069732074, "Now is t".
      {"\x01\x23\x45\x67\x89\xAB\xCD\xEF", "Now is t", "3FA40E8A984D4815"},
      // Plaintext 8787878787878787.
      {"\x0E\x32\x92\x32\xEA\x6D\x0D\x73", "\xE5\x99\xB0\xE5\x99\xB0\xE5\x99\xB0\xE5\x99\xB0",
       "0000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto [stored, err] = LumarDes::LumarEncryStr(c.text, c.key);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(stored, c.stored);
    auto [plain, derr] = LumarDes::LumarDecryStr(c.stored, c.key);
    EXPECT_FALSE(derr) << derr.Text();
    EXPECT_EQ(plain, c.text);
  }
}

#ifndef TENVO_NO_OPENSSL_REFERENCE
// Every block must match OpenSSL's DES on the same GBK bytes, zero-padded,
// under the first 8 bytes of the key text with zeros filling a short one.
// (Builds without OpenSSL, the Windows cross-check among them, leave it out.)
TEST(LumarDesTest, MatchesOpenSslDes) {
  struct Case {
    std::string_view text;
    std::string_view gbk;   // the text's GBK bytes, written out independently
    std::string_view key;
    std::string_view key8;  // the DES key the key text stands for
  };
  const Case cases[] = {
      {"sa", "sa", kClientKey, {"mavro\0\0\0", 8}},
      {"管理员", "\xB9\xDC\xC0\xED\xD4\xB1", kClientKey, {"mavro\0\0\0", 8}},
      {"12345678", "12345678", "k", {"k\0\0\0\0\0\0\0", 8}},
      {"Sa@2019!你好测试-passwd", "Sa@2019!\xC4\xE3\xBA\xC3\xB2\xE2\xCA\xD4-passwd",
       "longer than eight", "longer t"},
      {"中文密码", "\xD6\xD0\xCE\xC4\xC3\xDC\xC2\xEB", "", {"\0\0\0\0\0\0\0\0", 8}},
      {"x", "x", "\xFF\xFE\x80\x01\x7F\x00\x10\x20"sv, "\xFF\xFE\x80\x01\x7F\x00\x10\x20"sv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string padded(c.gbk);
    padded.resize((padded.size() + 7) / 8 * 8, '\0');
    const std::string expected = OpenSslDesEcb(padded, c.key8);
    ASSERT_FALSE(expected.empty());

    auto [cipher, err] = LumarDes::EncryStr(c.text, c.key);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(ToHex(cipher), ToHex(expected));
    auto [stored, serr] = LumarDes::LumarEncryStr(c.text, c.key);
    EXPECT_FALSE(serr) << serr.Text();
    EXPECT_EQ(stored, ToHex(expected));
    auto [plain, derr] = LumarDes::DecryStr(expected, c.key);
    EXPECT_FALSE(derr) << derr.Text();
    EXPECT_EQ(plain, c.text);
  }
}
#endif

// The stored form has 16 digits per started block of GBK bytes (two per
// Chinese character), upper case, and deciphers back to the text; what GBK
// cannot hold comes back as U+001A.
TEST(LumarDesTest, StoredFormLengthAndRoundTrip) {
  struct Case {
    std::string_view text;
    std::size_t digits;
    std::string_view back;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 16, "abc"},
      {"12345678", 16, "12345678"},
      {"中文密码", 16, "中文密码"},
      {"中文密码a", 32, "中文密码a"},
      {"123456789", 32, "123456789"},
      {"pass😀", 16, "pass\x1A"},
      {"a\0b"sv, 16, "a\0b"sv},
      {"€100 ", 16, "€100 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [stored, err] = LumarDes::LumarEncryStr(c.text, kClientKey);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(stored.size(), c.digits);
    EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos) << stored;
    auto [plain, derr] = LumarDes::LumarDecryStr(stored, kClientKey);
    EXPECT_FALSE(derr) << derr.Text();
    EXPECT_EQ(plain, c.back);
  }
}

TEST(LumarDesTest, LowerCaseStoredFormDeciphersLikeUpperCase) {
  auto [stored, err] = LumarDes::LumarEncryStr("数据库密码", kClientKey);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(stored, ToLower(stored));
  auto [plain, derr] = LumarDes::LumarDecryStr(ToLower(stored), kClientKey);
  EXPECT_FALSE(derr) << derr.Text();
  EXPECT_EQ(plain, "数据库密码");
}

// Deciphering takes whatever it is given: a partial block is dropped, a wrong
// key or foreign bytes give some text, never an error.
TEST(LumarDesTest, DecipheringNeverFails) {
  auto [stored, err] = LumarDes::LumarEncryStr("sa", kClientKey);
  ASSERT_FALSE(err) << err.Text();

  auto [none, nerr] = LumarDes::LumarDecryStr("0123456789", kClientKey);
  EXPECT_FALSE(nerr) << nerr.Text();
  EXPECT_EQ(none, "");

  auto [first, ferr] = LumarDes::LumarDecryStr(stored + "ABCDEF", kClientKey);
  EXPECT_FALSE(ferr) << ferr.Text();
  EXPECT_EQ(first, "sa");

  auto [wrong, werr] = LumarDes::LumarDecryStr(stored, "other");
  EXPECT_FALSE(werr) << werr.Text();
  EXPECT_NE(wrong, "sa");

  // Bytes that decipher to invalid GBK come back as replacement characters:
  // FF FF FF FF FF FF FF FF enciphered by OpenSSL's DES-ECB under "mavro".
  const std::string junk = "\xC1\x60\x09\xEA\x65\x15\x60\x19";
  auto [replaced, rerr] = LumarDes::DecryStr(junk, kClientKey);
  EXPECT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(replaced, "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD");
}

TEST(LumarDesTest, MalformedStoredFormIsError) {
  auto [stored, err] = LumarDes::LumarEncryStr("sa", kClientKey);
  ASSERT_FALSE(err) << err.Text();
  struct Case {
    std::string hex;
    std::string_view error;
  };
  const Case cases[] = {
      {"ABC", "encoding/hex: odd length hex string"},
      {stored + "0", "encoding/hex: odd length hex string"},
      {"0G", "encoding/hex: invalid byte: U+0047 'G'"},
      {stored + "G1", "encoding/hex: invalid byte: U+0047 'G'"},
      {"ABG", "encoding/hex: invalid byte: U+0047 'G'"},
      {" " + stored, "encoding/hex: invalid byte: U+0020 ' '"},
      {"\xE4\xB8\xAD\xE4", "encoding/hex: invalid byte: U+00E4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto [plain, derr] = LumarDes::LumarDecryStr(c.hex, kClientKey);
    EXPECT_TRUE(derr);
    EXPECT_EQ(derr.Text(), c.error);
    EXPECT_EQ(plain, "");
  }
}

// Only the first 8 bytes of the key text count, a short key text is
// zero-filled, and (as always with DES) the lowest bit of each byte is unused.
TEST(LumarDesTest, KeyIsFirstEightBytesZeroFilled) {
  const std::string_view text = "管理员sa";
  auto cipherUnder = [&](std::string_view key) {
    auto [cipher, err] = LumarDes::EncryStr(text, key);
    EXPECT_FALSE(err) << err.Text();
    return ToHex(cipher);
  };
  EXPECT_EQ(cipherUnder("abcdefgh"), cipherUnder("abcdefghXYZ"));
  EXPECT_EQ(cipherUnder("abcdefgh"), cipherUnder("abcdefgi"));
  EXPECT_NE(cipherUnder("abcdefgh"), cipherUnder("abcdefgX"));
  EXPECT_EQ(cipherUnder(kClientKey), cipherUnder({"mavro\0\0\0", 8}));
  EXPECT_EQ(cipherUnder(kClientKey), cipherUnder({"mavro\0\0\0trailing", 16}));
  EXPECT_NE(cipherUnder(kClientKey), cipherUnder("mavro123"));
  EXPECT_NE(cipherUnder(kClientKey), cipherUnder("Mavro"));
}

// Zero bytes are the padding, so a text ending in one is refused outright.
TEST(LumarDesTest, TrailingZeroByteIsRefused) {
  for (std::string_view text : {std::string_view("sa\0", 3), std::string_view("\0", 1),
                                std::string_view("密码\0", 7)}) {
    SCOPED_TRACE(ToHex(text));
    auto [cipher, err] = LumarDes::EncryStr(text, kClientKey);
    EXPECT_EQ(err.Text(), "最后一个字符为空");
    EXPECT_EQ(cipher, "");
    auto [stored, serr] = LumarDes::LumarEncryStr(text, kClientKey);
    EXPECT_EQ(serr.Text(), "最后一个字符为空");
    EXPECT_EQ(stored, "");
  }
}

}  // namespace
}  // namespace tenvo::util
