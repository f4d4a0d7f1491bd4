// GBK (code page 936) text conversion. The shop's front-end program keeps its
// texts in the Chinese Windows code page; the service works in UTF-8, so texts
// cross between the two here. Both directions are total: what cannot be
// converted is replaced, never reported.
#pragma once

#include <string>
#include <string_view>

namespace tenvo::util {

// UTF-8 text to GBK bytes. ASCII stays one byte each; a character that GBK
// cannot represent becomes the single byte 0x1A (the code-page substitute
// character), and so does every byte that is not part of valid UTF-8.
std::string Utf8ToGbk(std::string_view utf8);

// GBK bytes to UTF-8 text. A byte that does not start a valid GBK character
// (including a lead byte cut off at the end) becomes U+FFFD, and conversion
// carries on with the byte after it.
std::string GbkToUtf8(std::string_view gbk);

}  // namespace tenvo::util
