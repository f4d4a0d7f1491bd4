#include "shopdb/collation.h"

#include <cctype>

namespace tenvo::shopdb {

namespace {

// Comparison flags of the collation word. Every collation here is kana- and
// width-insensitive.
constexpr uint32_t kIgnoreCase = 0x00100000;
constexpr uint32_t kIgnoreAccent = 0x00200000;
constexpr uint32_t kIgnoreWidth = 0x00400000;
constexpr uint32_t kIgnoreKana = 0x00800000;
constexpr uint32_t kBinary = 0x01000000;
constexpr uint32_t kBinary2 = 0x02000000;
constexpr uint32_t kUtf8 = 0x04000000;

const Collation kCollations[] = {
    {"Chinese_PRC_CI_AS", 0x0804, 0, 936, TextCompare::kCiAs},
    {"Chinese_PRC_CS_AS", 0x0804, 0, 936, TextCompare::kCsAs},
    {"Chinese_PRC_CI_AI", 0x0804, 0, 936, TextCompare::kCiAi},
    {"Chinese_PRC_BIN", 0x0804, 0, 936, TextCompare::kBinary},
    {"Chinese_PRC_BIN2", 0x0804, 0, 936, TextCompare::kBinary2},
    {"SQL_Latin1_General_CP1_CI_AS", 0x0409, 52, 1252, TextCompare::kCiAs},
    {"SQL_Latin1_General_CP1_CS_AS", 0x0409, 51, 1252, TextCompare::kCsAs},
    {"Latin1_General_CI_AS", 0x0409, 0, 1252, TextCompare::kCiAs},
    {"Latin1_General_CS_AS", 0x0409, 0, 1252, TextCompare::kCsAs},
    {"Latin1_General_CI_AI", 0x0409, 0, 1252, TextCompare::kCiAi},
    {"Latin1_General_BIN", 0x0409, 0, 1252, TextCompare::kBinary},
    {"Latin1_General_BIN2", 0x0409, 0, 1252, TextCompare::kBinary2},
};

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The code page of a SQL collation's sort order (0: not one the emulator knows).
int sortOrderCodePage(uint8_t sortId) {
  struct Range {
    uint8_t first, last;
    int codePage;
  };
  static const Range kRanges[] = {{30, 34, 437},    {40, 49, 850},    {51, 54, 1252},   {55, 61, 850},
                                  {80, 96, 1250},   {104, 108, 1251}, {112, 124, 1253}, {128, 130, 1254},
                                  {136, 138, 1255}, {144, 146, 1256}, {152, 160, 1257}, {183, 186, 1252}};
  for (const Range& r : kRanges) {
    if (sortId >= r.first && sortId <= r.last) return r.codePage;
  }
  return 0;
}

// The ANSI code page of a Windows locale, by its language (and for Chinese
// its region); Western European for the rest.
int localeCodePage(uint32_t lcid) {
  uint32_t language = lcid & 0x3FF;
  switch (language) {
    case 0x04: {
      uint32_t locale = lcid & 0xFFFF;
      return locale == 0x0804 || locale == 0x1004 ? 936 : 950;  // PRC and Singapore; Taiwan, Hong Kong, Macao
    }
    case 0x11: return 932;   // Japanese
    case 0x12: return 949;   // Korean
    case 0x1E: return 874;   // Thai
    case 0x2A: return 1258;  // Vietnamese
    case 0x08: return 1253;  // Greek
    case 0x0D: return 1255;  // Hebrew
    case 0x1F: return 1254;  // Turkish
    case 0x01:               // Arabic, Urdu, Farsi
    case 0x20:
    case 0x29: return 1256;
    case 0x25:  // Estonian, Latvian, Lithuanian
    case 0x26:
    case 0x27: return 1257;
    case 0x05:  // Czech, Hungarian, Polish, Romanian, Croatian, Slovak, Albanian, Slovenian
    case 0x0E:
    case 0x15:
    case 0x18:
    case 0x1A:
    case 0x1B:
    case 0x1C:
    case 0x24: return 1250;
    case 0x02:  // Bulgarian, Russian, Ukrainian, Belarusian, Macedonian, Kazakh, Kyrgyz, Tatar, Mongolian
    case 0x19:
    case 0x22:
    case 0x23:
    case 0x2F:
    case 0x3F:
    case 0x40:
    case 0x44:
    case 0x50: return 1251;
    default: return 1252;
  }
}

}  // namespace

std::array<uint8_t, 5> Collation::WireBytes() const {
  uint32_t word = lcid & 0xFFFFF;
  switch (compare) {
    case TextCompare::kBinary: word |= kBinary; break;
    case TextCompare::kBinary2: word |= kBinary2; break;
    case TextCompare::kCiAi: word |= kIgnoreAccent | kIgnoreCase | kIgnoreWidth | kIgnoreKana; break;
    case TextCompare::kCsAi: word |= kIgnoreAccent | kIgnoreWidth | kIgnoreKana; break;
    case TextCompare::kCsAs: word |= kIgnoreWidth | kIgnoreKana; break;
    default: word |= kIgnoreCase | kIgnoreWidth | kIgnoreKana; break;
  }
  return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16),
          static_cast<uint8_t>(word >> 24), sortId};
}

const CodePage& Collation::Page() const {
  return *CodePage::Find(codePage);
}

const Collation& DefaultCollation() {
  return kCollations[0];
}

const Collation* FindCollation(std::string_view name) {
  for (const Collation& c : kCollations) {
    if (sameName(c.name, name)) return &c;
  }
  return nullptr;
}

const CodePage& CodePageOf(const std::array<uint8_t, 5>& wire) {
  uint32_t word = static_cast<uint32_t>(wire[0]) | static_cast<uint32_t>(wire[1]) << 8 |
                  static_cast<uint32_t>(wire[2]) << 16 | static_cast<uint32_t>(wire[3]) << 24;
  int number = 0;
  if (word & kUtf8) {
    number = kUtf8CodePage;
  } else if (wire[4] != 0) {
    number = sortOrderCodePage(wire[4]);
  } else {
    number = localeCodePage(word & 0xFFFFF);
  }
  const CodePage* page = CodePage::Find(number);
  return page ? *page : *CodePage::Find(1252);
}

}  // namespace tenvo::shopdb
