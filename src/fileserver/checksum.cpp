/*
 * Checks a file against an expected checksum by hashing it and comparing hexadecimal text.
 * VerifyCheckSum picks the algorithm from the form of the expected text before the file is opened,
 * so an unsupported form is reported even when the file cannot be read. fileDigest then feeds the
 * file through an OpenSSL digest context, and its error is passed on unchanged.
 */
#include "fileserver/checksum.h"

#include <openssl/evp.h>

#include <cctype>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace tenvo::fileserver {

namespace {

constexpr std::string_view kUnsupported =
    "不支持的校验和格式（应为 64 位十六进制的 SHA-256 或 32 位十六进制的 MD5）：";
constexpr std::string_view kUnreadable = "无法读取要校验的文件：";
constexpr std::string_view kDigestFailed = "计算校验和出错：";
constexpr std::string_view kMismatch = "校验和不符：文件 ";
constexpr std::string_view kMismatchIs = " 为 ";
constexpr std::string_view kMismatchWant = "，应为 ";

// True for an empty text too, so callers pair it with a length test. Bytes are taken as unsigned
// char because isxdigit is undefined for negative values.
bool isHex(std::string_view s) {
  for (unsigned char c : s) {
    if (!std::isxdigit(c)) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += static_cast<char>(std::tolower(c));
  return out;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The file's digest as lower-case hexadecimal, read in pieces so that a
// large package never sits in memory whole.
Result<std::string> fileDigest(const std::filesystem::path& file, const EVP_MD* md) {
  std::string openError;
  auto f = platform::RegularFile::Open(file, openError);
  if (!f) return {{}, Error::New(std::string(kUnreadable) + openError)};

  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return {{}, Error::New(std::string(kDigestFailed) + platform::PathToUtf8(file))};
  }
  std::vector<char> buf(1 << 16);
  uint64_t offset = 0;
  for (;;) {
    int64_t n = f->ReadAt(offset, buf.data(), buf.size());
    // Tested before the cast to size_t below, which would turn a negative count into a huge
    // length.
    if (n < 0) return {{}, Error::New(std::string(kUnreadable) + platform::PathToUtf8(file))};
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) {
      return {{}, Error::New(std::string(kDigestFailed) + platform::PathToUtf8(file))};
    }
    offset += static_cast<uint64_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    return {{}, Error::New(std::string(kDigestFailed) + platform::PathToUtf8(file))};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; i++) {
    // High half first: the byte 0xAF becomes "af", so a 32-byte SHA-256 digest gives 64 digits and
    // a 16-byte MD5 digest gives 32.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return {hex, {}};
}

}  // namespace

Error VerifyCheckSum(const std::filesystem::path& file, const std::string& checkSum) {
  const EVP_MD* md = nullptr;
  std::string_view name;
  if (checkSum.size() == 64 && isHex(checkSum)) {
    md = EVP_sha256();
    name = "SHA-256";
  } else if (checkSum.size() == 32 && isHex(checkSum)) {
    md = EVP_md5();
    name = "MD5";
  } else {
    return Error::New(std::string(kUnsupported) + "\"" + checkSum + "\"");
  }
  auto [actual, err] = fileDigest(file, md);
  if (err) return err;
  // fileDigest writes lower-case digits and the comparison is exact, so a checksum given as
  // "AF..." must be lowered first to match "af...".
  std::string want = lower(checkSum);
  if (actual == want) return {};
  return Error::New(std::string(kMismatch) + platform::PathToUtf8(file) + " 的 " + std::string(name) +
                    std::string(kMismatchIs) + actual + std::string(kMismatchWant) + want);
}

}  // namespace tenvo::fileserver
