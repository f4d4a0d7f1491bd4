#include "fileserver/checksum.h"

#include <gtest/gtest.h>

#include <cctype>

#include "support/test_support.h"

namespace tenvo::fileserver {
namespace {

namespace fs = std::filesystem;

// Published test vectors (FIPS 180-2 and RFC 1321).
constexpr char kSha256Abc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kMd5Abc[] = "900150983cd24fb0d6963f7d28e17f72";
constexpr char kSha256MillionA[] = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
constexpr char kMd5MillionA[] = "7707d6ae4e027c70eea2a935c2296f21";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(VerifyCheckSum, MatchesAndMismatches) {
  testing::ScratchDir dir;
  testing::WriteFile("abc.bin", "abc");
  // Larger than one read, so the digest runs over several pieces.
  testing::WriteFile("million.bin", std::string(1000000, 'a'));
  std::string wrongSha = kSha256Abc;
  wrongSha[10] = wrongSha[10] == '0' ? '1' : '0';
  std::string wrongMd5 = kMd5Abc;
  wrongMd5[0] = 'a';

  struct Case {
    const char* file;
    std::string sum;
    const char* fault;  // nullptr: matches
  };
  const Case cases[] = {
      {"abc.bin", kSha256Abc, nullptr},
      {"abc.bin", upper(kSha256Abc), nullptr},
      {"abc.bin", kMd5Abc, nullptr},
      {"abc.bin", upper(kMd5Abc), nullptr},
      {"million.bin", kSha256MillionA, nullptr},
      {"million.bin", kMd5MillionA, nullptr},
      {"abc.bin", wrongSha, "的 SHA-256 为 "},
      {"abc.bin", wrongMd5, "的 MD5 为 "},
      {"million.bin", kSha256Abc, "的 SHA-256 为 "},
  };
  for (const auto& c : cases) {
    Error err = VerifyCheckSum(c.file, c.sum);
    if (c.fault == nullptr) {
      EXPECT_FALSE(err) << c.file << " " << c.sum << ": " << err.Text();
      continue;
    }
    ASSERT_TRUE(err) << c.file << " " << c.sum;
    EXPECT_NE(err.Text().find(c.fault), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find(c.file), std::string::npos) << err.Text();
    // Both digests, the expected one in lower case.
    const std::string actual = std::string(c.file) == "abc.bin"
                                   ? (c.sum.size() == 64 ? kSha256Abc : kMd5Abc)
                                   : kSha256MillionA;
    EXPECT_NE(err.Text().find(actual), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find(c.sum), std::string::npos) << err.Text();
  }
}

TEST(VerifyCheckSum, OtherFormsAreNotSupported) {
  testing::ScratchDir dir;
  testing::WriteFile("abc.bin", "abc");
  const std::string sha = kSha256Abc;
  for (const std::string& sum :
       {std::string(), std::string("abc"), sha.substr(1), sha + "0", "g" + sha.substr(1), " " + std::string(kMd5Abc),
        std::string(kMd5Abc) + "\n", "sha256:" + sha, std::string("a9993e364706816aba3e25717850c26c9cd0d89d"),
        "0x" + std::string(kMd5Abc).substr(2)}) {
    Error err = VerifyCheckSum("abc.bin", sum);
    ASSERT_TRUE(err) << sum;
    EXPECT_NE(err.Text().find("不支持的校验和格式"), std::string::npos) << err.Text();
  }
}

TEST(VerifyCheckSum, UnreadableFileIsAnError) {
  testing::ScratchDir dir;
  fs::create_directory("folder");
  for (const char* file : {"missing.bin", "folder"}) {
    Error err = VerifyCheckSum(file, kSha256Abc);
    ASSERT_TRUE(err) << file;
    EXPECT_NE(err.Text().find("无法读取要校验的文件"), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find(file), std::string::npos) << err.Text();
  }
}

}  // namespace
}  // namespace tenvo::fileserver
