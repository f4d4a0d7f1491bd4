// The credential text cipher of the shop's front-end program: DES in ECB mode
// over the GBK bytes of a text, zero-padded, stored as upper-case hexadecimal.
// Used to read (and, for tests and tools, to write) the enciphered database
// login name and password in the front-end's settings file.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace tenvo::util {

// Holds no state: each operation is a pure function of the text and the key
// text. Only the first 8 bytes of the key text count; a shorter key text is
// filled up with zero bytes.
struct LumarDes {
  // Plain text (UTF-8) to cipher bytes, a byte string whose length is a
  // multiple of 8. Fails with "最后一个字符为空" when the text ends with a zero
  // byte, since zero padding could not be told apart from it.
  static Result<std::string> EncryStr(std::string_view text, std::string_view key);

  // Cipher bytes to plain text (UTF-8). Never fails: bytes after the last whole
  // block are ignored, trailing zero bytes are taken for padding, and bytes that
  // are not valid GBK come back as U+FFFD. A wrong key gives meaningless text.
  static Result<std::string> DecryStr(std::string_view cipher, std::string_view key);

  // EncryStr, with the cipher bytes written as upper-case hexadecimal digits.
  static Result<std::string> LumarEncryStr(std::string_view text, std::string_view key);

  // The stored hexadecimal form (either letter case) back to plain text. An odd
  // number of digits or a character that is not a hexadecimal digit gives
  // empty text and a decoding error.
  static Result<std::string> LumarDecryStr(std::string_view hex, std::string_view key);
};

}  // namespace tenvo::util
