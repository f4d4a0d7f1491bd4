// Database collations: the name a database is created with, the five bytes
// TDS carries for it (in the login's ENVCHANGE and beside every char,
// varchar and text column), and the code page its char, varchar and text
// values are held in. A shop's database is Chinese_PRC_CI_AS (code page 936);
// the emulator also knows case-sensitive, accent-insensitive and binary
// variants of it and the Latin1 ones. Text compares under the collation's
// rules (see text_compare.h): the SQLite collation it names does so.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "shopdb/code_page.h"
#include "shopdb/text_compare.h"

namespace tenvo::shopdb {

struct Collation {
  std::string_view name;  // as SQL Server spells it
  uint32_t lcid;          // the Windows locale
  uint8_t sortId;         // a SQL collation's sort order; 0 for a Windows collation
  int codePage;
  TextCompare compare = TextCompare::kCiAs;

  // LCID, comparison flags (case-insensitive, kana- and width-insensitive)
  // and version in four little-endian bytes, then the sort id.
  std::array<uint8_t, 5> WireBytes() const;
  const CodePage& Page() const;
  // The SQLite collation that compares text as this collation does.
  std::string_view SqliteName() const { return SqliteCollation(compare); }
};

// Chinese_PRC_CI_AS: what a new database gets unless it names another.
const Collation& DefaultCollation();
// The collation of that name (letter case aside), or nullptr.
const Collation* FindCollation(std::string_view name);

// The code page of text that TDS describes with these collation bytes: UTF-8
// for a UTF-8 collation, else the sort order's code page for a SQL collation
// and the locale's for a Windows one (1252 for one the emulator does not know).
const CodePage& CodePageOf(const std::array<uint8_t, 5>& wire);

}  // namespace tenvo::shopdb
