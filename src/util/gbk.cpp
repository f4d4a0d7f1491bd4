#include "util/gbk.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>

#include <cerrno>
#endif

#include <cstddef>

namespace tenvo::util {
namespace {

// What an unconvertible character turns into on either side.
constexpr char kGbkSubstitute = '\x1A';
constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";  // U+FFFD

#ifndef _WIN32
// Code page 936 by the name every iconv knows it under. glibc treats "CP936" as
// an alias of its GBK converter, which includes the euro sign at 0x80 as the
// Windows code page does; GNU libiconv (the Windows build) has a converter of
// that name that is the Windows code page itself. "GBK" and "GB2312" would be
// narrower or differ between libraries.
constexpr const char* kGbkCharset = "CP936";
constexpr const char* kUtf8Charset = "UTF-8";

// iconv takes its input as `char**` in POSIX and GNU libiconv but as
// `const char**` in some Windows builds; deducing the parameter from the
// function itself keeps a single call that compiles against both.
template <class In>
std::size_t callIconv(std::size_t (*fn)(iconv_t, In**, std::size_t*, char**, std::size_t*),
                      iconv_t cd, const char** in, std::size_t* inLeft, char** out,
                      std::size_t* outLeft) {
  return fn(cd, const_cast<In**>(in), inLeft, out, outLeft);
}

// One iconv conversion direction. A handle carries conversion state and must
// not be shared between threads, so every conversion opens its own.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // False when this iconv lacks one of the charsets.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts from the front of `in`, appending to `out`, until the input is
  // used up (returns true) or a byte sequence cannot be converted (returns
  // false, with `in` starting at that sequence).
  bool Convert(std::string_view& in, std::string& out) {
    const char* src = in.data();
    std::size_t srcLeft = in.size();
    bool complete = true;
    while (srcLeft > 0) {
      char buf[1024];
      char* dst = buf;
      std::size_t dstLeft = sizeof buf;
      std::size_t rc = callIconv(iconv, cd_, &src, &srcLeft, &dst, &dstLeft);
      int failure = errno;
      out.append(buf, static_cast<std::size_t>(dst - buf));
      if (rc == static_cast<std::size_t>(-1) && failure != E2BIG) {
        complete = false;  // EILSEQ, or EINVAL for a sequence cut off at the end
        break;
      }
    }
    in.remove_prefix(in.size() - srcLeft);
    return complete;
  }

 private:
  iconv_t cd_;
};
#endif

// Length of the UTF-8 character at the front of `s`, or 1 when the front byte
// does not begin a well-formed one (bad lead byte, missing continuation byte,
// overlong form, surrogate, or beyond U+10FFFF).
std::size_t utf8CharLength(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07, least = 0x10000;
  } else {
    return 1;
  }
  if (s.size() < len) return 1;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 1;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 1;
  return len;
}

bool isAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }

}  // namespace

#ifdef _WIN32
// Windows has no iconv; the code-page API converts through UTF-16 instead,
// one character at a time so that each character that cannot be converted
// gets its own substitute, exactly as the iconv conversion does.
constexpr UINT kGbkCodePage = 936;

std::string Utf8ToGbk(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    if (isAscii(utf8.front())) {
      out.push_back(utf8.front());
      utf8.remove_prefix(1);
      continue;
    }
    const std::size_t len = utf8CharLength(utf8);
    if (len == 1) {  // a malformed byte
      out.push_back(kGbkSubstitute);
      utf8.remove_prefix(1);
      continue;
    }
    wchar_t wide[2];
    const int wideLen = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                            static_cast<int>(len), wide, 2);
    char gbk[4];
    BOOL usedDefault = FALSE;
    // No best fit: a character GBK lacks is substituted, never swapped for a
    // look-alike.
    const int gbkLen =
        wideLen > 0 ? WideCharToMultiByte(kGbkCodePage, WC_NO_BEST_FIT_CHARS, wide, wideLen, gbk,
                                          sizeof gbk, nullptr, &usedDefault)
                    : 0;
    if (gbkLen > 0 && !usedDefault) {
      out.append(gbk, static_cast<std::size_t>(gbkLen));
    } else {
      out.push_back(kGbkSubstitute);
    }
    utf8.remove_prefix(len);
  }
  return out;
}

std::string GbkToUtf8(std::string_view gbk) {
  std::string out;
  out.reserve(gbk.size() * 3 / 2);
  while (!gbk.empty()) {
    if (isAscii(gbk.front())) {
      out.push_back(gbk.front());
      gbk.remove_prefix(1);
      continue;
    }
    // A lead byte takes the byte after it; 0x80 (the euro sign) stands alone.
    const std::size_t len =
        IsDBCSLeadByteEx(kGbkCodePage, static_cast<BYTE>(gbk.front())) ? 2 : 1;
    wchar_t wide[2];
    const int wideLen =
        gbk.size() >= len ? MultiByteToWideChar(kGbkCodePage, MB_ERR_INVALID_CHARS, gbk.data(),
                                                static_cast<int>(len), wide, 2)
                          : 0;
    char utf8[8];
    const int utf8Len = wideLen > 0 ? WideCharToMultiByte(CP_UTF8, 0, wide, wideLen, utf8,
                                                          sizeof utf8, nullptr, nullptr)
                                    : 0;
    if (utf8Len > 0) {
      out.append(utf8, static_cast<std::size_t>(utf8Len));
      gbk.remove_prefix(len);
    } else {
      // Not a character: the lead byte alone is replaced and conversion goes
      // on with the byte after it.
      out.append(kUtf8Replacement);
      gbk.remove_prefix(1);
    }
  }
  return out;
}

#else
// iconv stops at the first character it cannot convert, so the conversion runs
// in stretches: convert as far as possible, substitute for the one offending
// character, go on after it. Should the platform's iconv not know code page
// 936 at all, ASCII still passes (it is the same in both) and everything else
// is substituted.

std::string Utf8ToGbk(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  Converter conv(kGbkCharset, kUtf8Charset);
  while (!utf8.empty()) {
    if (conv.ok()) {
      if (conv.Convert(utf8, out)) break;
    } else if (isAscii(utf8.front())) {
      out.push_back(utf8.front());
      utf8.remove_prefix(1);
      continue;
    }
    // A well-formed character GBK lacks is skipped whole; a malformed byte
    // alone, so each bad byte gets its own substitute.
    out.push_back(kGbkSubstitute);
    utf8.remove_prefix(utf8CharLength(utf8));
  }
  return out;
}

std::string GbkToUtf8(std::string_view gbk) {
  std::string out;
  out.reserve(gbk.size() * 3 / 2);
  Converter conv(kUtf8Charset, kGbkCharset);
  while (!gbk.empty()) {
    if (conv.ok()) {
      if (conv.Convert(gbk, out)) break;
    } else if (isAscii(gbk.front())) {
      out.push_back(gbk.front());
      gbk.remove_prefix(1);
      continue;
    }
    out.append(kUtf8Replacement);
    gbk.remove_prefix(1);
  }
  return out;
}

#endif

}  // namespace tenvo::util
