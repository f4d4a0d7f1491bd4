// Text as SQL Server compares and counts it. A collation compares in one of
// a few ways: case-insensitive (CI) or not, accent-insensitive (AI) or not,
// or by UTF-16 code units (BIN, BIN2); every one but the binary ones is also
// kana- and width-insensitive, and all of them ignore trailing spaces. The
// string functions count UTF-16 units, as SQL Server's non-supplementary
// collations do: a character outside the Basic Multilingual Plane is two.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tenvo::shopdb {

enum class TextCompare : uint8_t { kCiAs = 1, kCsAs, kCiAi, kCsAi, kBinary, kBinary2 };

// The SQLite collation that compares as `c` does (TSQL_CI, TSQL_CS, ...).
std::string_view SqliteCollation(TextCompare c);
// The comparison a SQLite collation name stands for (CI_AS for one it does not know).
TextCompare CompareOfSqlite(std::string_view sqliteName);
// The comparison a SQL Server collation name asks for by its _CI/_CS, _AI/_AS,
// _BIN and _BIN2 parts; nothing when the name has none of them.
std::optional<TextCompare> CompareOfName(std::string_view collationName);

// UTF-8 text as UTF-16 units and back; a lone surrogate (half of a character
// SUBSTRING cut) becomes '?'.
std::u16string ToUtf16(std::string_view utf8);
std::string FromUtf16(std::u16string_view units);
size_t Utf16Length(std::string_view utf8);

// UPPER and LOWER of a Windows collation: Latin, Greek, Cyrillic, Armenian
// and full-width letters change case, not only ASCII.
std::string UpperText(std::string_view utf8);
std::string LowerText(std::string_view utf8);

// -1, 0 or 1, trailing spaces aside.
int CompareText(TextCompare c, std::string_view a, std::string_view b);
int CompareUnits(TextCompare c, std::u16string_view a, std::u16string_view b);
// Whether two units are the same character under `c` (CHARINDEX, REPLACE).
bool SameUnit(TextCompare c, char16_t a, char16_t b);

// T-SQL LIKE: % _ [set] [^set] [a-z] and an escape character. With
// `national` false (char and varchar on both sides) trailing spaces of the
// matched text do not count; those of the pattern always do.
bool LikeMatch(TextCompare c, std::u16string_view pattern, std::u16string_view text, std::optional<char16_t> escape,
               bool national);

}  // namespace tenvo::shopdb
