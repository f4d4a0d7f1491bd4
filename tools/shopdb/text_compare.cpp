/*
 * Orders and matches text by SQL Server's collation rules, working on UTF-16 units. UTF-8 input
 * goes through ToUtf16, and each unit is then folded by width, case and accent into the weights
 * that compareSequences, behind CompareText and CompareUnits, walks level by level. SameUnit tests
 * two units with the same weights, and LikeMatch turns its pattern into tokens that it tries with
 * SameUnit and CompareUnits, so equality, order and LIKE rest on the same folding. The functions
 * keep no state between calls and share only constant tables.
 */
#include "shopdb/text_compare.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace tenvo::shopdb {

namespace {

// Upper-case letters `lo`..`hi` (every `step`th) whose lower case is `delta` above.
struct CaseRange {
  // Both ends are included.
  char16_t lo, hi;
  // Signed, because 0x178 lowers to 0xFF, which is 121 below it.
  int delta;
  // 2 where capitals and small letters alternate: 0x100 is a capital and 0x101 its small letter,
  // so 0x101 must not count as a member of the range.
  int step;
};
// Gaps are deliberate exclusions. 0xD7 (the multiplication sign) lies between two Latin-1 ranges;
// covering it would lower it to 0xF7, the division sign. 0x130 and 0x131 are missing because
// lowerUnit and upperUnit handle them by hand.
constexpr CaseRange kCases[] = {
    {0x41, 0x5A, 32, 1},     {0xC0, 0xD6, 32, 1},     {0xD8, 0xDE, 32, 1},    {0x178, 0x178, -121, 1},
    {0x100, 0x12E, 1, 2},    {0x132, 0x136, 1, 2},    {0x139, 0x147, 1, 2},   {0x14A, 0x176, 1, 2},
    {0x179, 0x17D, 1, 2},    {0x1CD, 0x1DB, 1, 2},    {0x1DE, 0x1EE, 1, 2},   {0x1F8, 0x21E, 1, 2},
    {0x222, 0x232, 1, 2},    {0x246, 0x24E, 1, 2},    {0x386, 0x386, 38, 1},  {0x388, 0x38A, 37, 1},
    {0x38C, 0x38C, 64, 1},   {0x38E, 0x38F, 63, 1},   {0x391, 0x3A1, 32, 1},  {0x3A3, 0x3AB, 32, 1},
    {0x3D8, 0x3EE, 1, 2},    {0x400, 0x40F, 80, 1},   {0x410, 0x42F, 32, 1},  {0x460, 0x480, 1, 2},
    {0x48A, 0x4BE, 1, 2},    {0x4C0, 0x4C0, 15, 1},   {0x4C1, 0x4CD, 1, 2},   {0x4D0, 0x52E, 1, 2},
    {0x531, 0x556, 48, 1},   {0x1E00, 0x1E94, 1, 2},  {0x1EA0, 0x1EFE, 1, 2}, {0x2160, 0x216F, 16, 1},
    {0x24B6, 0x24CF, 26, 1}, {0xFF21, 0xFF3A, 32, 1},
};

bool inRange(const CaseRange& r, char16_t u) { return u >= r.lo && u <= r.hi && (u - r.lo) % r.step == 0; }

char16_t lowerUnit(char16_t u) {
  if (u < 0x80) return u >= 'A' && u <= 'Z' ? static_cast<char16_t>(u + 32) : u;
  if (u == 0x130) return 'i';
  for (const CaseRange& r : kCases) {
    if (inRange(r, u)) return static_cast<char16_t>(u + r.delta);
  }
  return u;
}

char16_t upperUnit(char16_t u) {
  if (u < 0x80) return u >= 'a' && u <= 'z' ? static_cast<char16_t>(u - 32) : u;
  if (u == 0x131) return 'I';
  // The table would look for 0x3C2 - 32 = 0x3A2, which no range holds, so without this line final
  // sigma would stay lower case.
  if (u == 0x3C2) return 0x3A3;  // final sigma
  for (const CaseRange& r : kCases) {
    // Runs the table backwards: undo the delta, then ask whether the result is a listed capital.
    // 0x101 gives 0x100, a member; 0x100 gives 0xFF, which is not, so a capital stays as it is.
    // The bounds test keeps the cast from wrapping, as the negative delta can push a high unit
    // past 0xFFFF.
    int upper = u - r.delta;
    if (upper >= 0 && upper <= 0xFFFF && inRange(r, static_cast<char16_t>(upper))) return static_cast<char16_t>(upper);
  }
  return u;
}

// Full-width forms compare as their ASCII letters, katakana as hiragana.
char16_t narrowUnit(char16_t u) {
  // 0xFF21 - 0xFEE0 = 0x41, the letter A. The full-width space 0x3000 lies outside this block and
  // needs its own case.
  if (u >= 0xFF01 && u <= 0xFF5E) return static_cast<char16_t>(u - 0xFEE0);
  if (u == 0x3000) return ' ';
  if (u >= 0x30A1 && u <= 0x30F6) return static_cast<char16_t>(u - 0x60);
  return u;
}

// The letter a lower-case Latin or Greek letter carries its accent on ('.':
// a letter of its own).
constexpr std::string_view kLatin1Bases = "aaaaaa.ceeeeiiii.nooooo.ouuuuy.y";  // U+00E0..U+00FF
// Position is the meaning: one character for each of the 128 code points, so adding or dropping
// one shifts every letter after it.
constexpr std::string_view kLatinABases =                                      // U+0100..U+017F
    "aaaaaaccccccccddddeeeeeeeeeegggggggghhhhiiiiiiiiii..jjkk.llllllllllnnnnnnn..oooooo..rrrrrrsssssssstttttt"
    "uuuuuuuuuuuuwwyyyzzzzzzs";

// Expects lower case, so weigh folds case first; a capital accented Greek letter would fall
// through to the default.
char16_t baseLetter(char16_t u) {
  auto table = [](std::string_view t, size_t k, char16_t self) -> char16_t {
    return t[k] == '.' ? self : static_cast<char16_t>(t[k]);
  };
  if (u >= 0xE0 && u <= 0xFF) return table(kLatin1Bases, u - 0xE0, u);
  if (u >= 0x100 && u <= 0x17F) return table(kLatinABases, u - 0x100, u);
  switch (u) {
    case 0x3AC: return 0x3B1;
    case 0x3AD: return 0x3B5;
    case 0x3AE: return 0x3B7;
    case 0x3AF:
    case 0x3CA:
    case 0x390: return 0x3B9;
    case 0x3CC: return 0x3BF;
    case 0x3CD:
    case 0x3CB:
    case 0x3B0: return 0x3C5;
    case 0x3CE: return 0x3C9;
    // Final sigma shares its primary weight with sigma and differs only at the accent level, so
    // accent-insensitive comparisons treat the two as equal.
    case 0x3C2: return 0x3C3;
    case 0x451: return 0x435;
    default: return u;
  }
}

bool ignoresCase(TextCompare c) { return c == TextCompare::kCiAs || c == TextCompare::kCiAi; }
bool ignoresAccents(TextCompare c) { return c == TextCompare::kCiAi || c == TextCompare::kCsAi; }
bool binary(TextCompare c) { return c == TextCompare::kBinary || c == TextCompare::kBinary2; }

// Weights of one unit, most significant first: the letter without accent or
// case (punctuation before digits before letters and other scripts), the
// accent, the case (lower before upper). 0: the unit does not count (NUL).
struct Weights {
  uint32_t primary, accent, letterCase;
};

// For 0xC9 (E with acute) the folded unit is 0xE9 and the base 0x65, giving primary 0x30065,
// accent 0xE9 and case 1.
Weights weigh(char16_t u) {
  if (u == 0) return {0, 0, 0};
  char16_t folded = lowerUnit(narrowUnit(u));
  char16_t base = baseLetter(folded);
  uint32_t cls;
  if (base >= '0' && base <= '9') {
    cls = 2;
  } else if (base < 0x80) {
    cls = std::isalpha(base) ? 3 : 1;
  } else if (base < 0xC0 || base == 0xD7 || base == 0xF7 || (base >= 0x2000 && base < 0x2C00) ||
             (base >= 0x3000 && base < 0x3040)) {
    cls = 1;
  } else {
    cls = 3;
  }
  // The class sits above the 16 bits of the letter, so it decides before the letter does. Case is
  // measured after narrowing, so a full-width small letter does not pass for a capital.
  return {cls << 16 | base, folded, static_cast<uint32_t>(narrowUnit(u) != folded)};
}

std::u16string_view trimmed(std::u16string_view s) {
  while (!s.empty() && s.back() == u' ') s.remove_suffix(1);
  return s;
}

int sign(int64_t v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

}  // namespace

std::string_view SqliteCollation(TextCompare c) {
  switch (c) {
    case TextCompare::kCsAs: return "TSQL_CS";
    case TextCompare::kCiAi: return "TSQL_CI_AI";
    case TextCompare::kCsAi: return "TSQL_CS_AI";
    case TextCompare::kBinary:
    // Both binary kinds share one name, so the difference is lost on the way back: CompareOfSqlite
    // answers kBinary2.
    case TextCompare::kBinary2: return "TSQL_BIN";
    default: return "TSQL_CI";
  }
}

TextCompare CompareOfSqlite(std::string_view name) {
  for (TextCompare c : {TextCompare::kCsAs, TextCompare::kCiAi, TextCompare::kCsAi, TextCompare::kBinary2}) {
    // The length test comes first because std::equal reads as many characters of the second text
    // as the first one has; it also keeps TSQL_CS from matching TSQL_CS_AI.
    if (name.size() == SqliteCollation(c).size() &&
        std::equal(name.begin(), name.end(), SqliteCollation(c).begin(),
                   [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; })) {
      return c;
    }
  }
  return TextCompare::kCiAs;
}

std::optional<TextCompare> CompareOfName(std::string_view name) {
  bool ci = false, cs = false, ai = false, bin = false, bin2 = false;
  size_t start = 0;
  // The last part ends at the end of the name; start then becomes size + 1, which ends the loop.
  while (start <= name.size()) {
    size_t end = name.find('_', start);
    if (end == std::string_view::npos) end = name.size();
    std::string part(name.substr(start, end - start));
    for (char& ch : part) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ci = ci || part == "CI";
    cs = cs || part == "CS";
    ai = ai || part == "AI";
    bin = bin || part == "BIN";
    bin2 = bin2 || part == "BIN2";
    start = end + 1;
  }
  // Binary parts win over case and accent ones. AS needs no flag, since it is what the absence of
  // AI means, and AI without CI or CS yields nothing.
  if (bin2) return TextCompare::kBinary2;
  if (bin) return TextCompare::kBinary;
  if (ci) return ai ? TextCompare::kCiAi : TextCompare::kCiAs;
  if (cs) return ai ? TextCompare::kCsAi : TextCompare::kCsAs;
  return std::nullopt;
}

std::u16string ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char lead = static_cast<unsigned char>(s[i]);
    size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // Strips the length bits from the lead byte: the mask is 0x1F for two bytes, 0x0F for three
    // and 0x07 for four.
    uint32_t cp = n == 1 ? lead : lead & (0x7F >> n);
    size_t k = 1;
    // Stops at the first byte that is no continuation, so a cut sequence does not swallow the next
    // character: E2 82 41 becomes a question mark and then A.
    for (; k < n && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; ++k) {
      cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    if (k < n || (n == 1 && lead >= 0x80)) cp = '?';
    i += k;
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: 0x1F600 leaves 0xF600, whose upper ten bits give 0xD83D and
      // lower ten 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string FromUtf16(std::u16string_view u) {
  std::string out;
  // Three bytes is the most one unit can need; a surrogate pair takes four bytes for two units.
  out.reserve(u.size() * 3);
  for (size_t i = 0; i < u.size(); ++i) {
    uint32_t cp = u[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
      // The increment consumes the low half, so the loop does not meet it again as a lone
      // surrogate.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (u[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = '?';
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

size_t Utf16Length(std::string_view s) {
  size_t n = 0;
  // Counts each byte that starts a character, plus one more for a four-byte lead, which becomes a
  // pair. For well-formed UTF-8 this equals the size of ToUtf16 without building it.
  for (unsigned char c : s) n += ((c & 0xC0) != 0x80) + (c >= 0xF0);
  return n;
}

std::string UpperText(std::string_view s) {
  std::u16string u = ToUtf16(s);
  // One unit maps to one unit, so the UTF-16 length stays the same, and a letter without a
  // single-unit capital, such as 0xDF, is left alone.
  for (char16_t& c : u) c = upperUnit(c);
  return FromUtf16(u);
}

std::string LowerText(std::string_view s) {
  std::u16string u = ToUtf16(s);
  for (char16_t& c : u) c = lowerUnit(c);
  return FromUtf16(u);
}

namespace {

template <class Ch>
int compareSequences(TextCompare c, std::basic_string_view<Ch> a, std::basic_string_view<Ch> b) {
  while (!a.empty() && a.back() == Ch(' ')) a.remove_suffix(1);
  while (!b.empty() && b.back() == Ch(' ')) b.remove_suffix(1);
  if (binary(c)) return sign(a.compare(b));
  // Level by level: letters first, then accents, then case.
  for (int level = 0; level < 3; ++level) {
    if ((level == 1 && ignoresAccents(c)) || (level == 2 && ignoresCase(c))) continue;
    // Each level starts over from the beginning, so a later difference in letters outranks an
    // earlier one in case: "Ab" sorts before "ac" even though A is a capital.
    size_t i = 0, j = 0;
    while (true) {
      uint32_t x = 0, y = 0;
      // Units of weight 0 are skipped, which leaves x at 0 only when the text has run out. That is
      // why the case weight gets + 1: a lower-case letter would otherwise look like the end.
      for (; i < a.size() && !x; ++i) {
        Weights w = weigh(static_cast<char16_t>(a[i]));
        x = w.primary ? (level == 0 ? w.primary : level == 1 ? w.accent : w.letterCase + 1) : 0;
      }
      for (; j < b.size() && !y; ++j) {
        Weights w = weigh(static_cast<char16_t>(b[j]));
        y = w.primary ? (level == 0 ? w.primary : level == 1 ? w.accent : w.letterCase + 1) : 0;
      }
      // An ended text has weight 0 and so sorts before a longer one that starts the same.
      if (x != y) return x < y ? -1 : 1;
      if (!x) break;
    }
  }
  return 0;
}

bool plainAscii(std::string_view s) {
  // Subtracting 1 wraps NUL to a huge value, so just 0x01 to 0x7F pass.
  return std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) - 1u < 0x7Fu; });
}

}  // namespace

int CompareUnits(TextCompare c, std::u16string_view a, std::u16string_view b) { return compareSequences(c, a, b); }

int CompareText(TextCompare c, std::string_view a, std::string_view b) {
  // ASCII bytes equal their UTF-16 units, so the conversion can be skipped, but only if both sides
  // qualify, as the template takes one character type for the two.
  if (plainAscii(a) && plainAscii(b)) return compareSequences(c, a, b);
  std::u16string x = ToUtf16(a), y = ToUtf16(b);
  return compareSequences(c, std::u16string_view(x), std::u16string_view(y));
}

bool SameUnit(TextCompare c, char16_t a, char16_t b) {
  if (a == b) return true;
  if (binary(c)) return false;
  Weights x = weigh(a), y = weigh(b);
  return x.primary == y.primary && (ignoresAccents(c) || x.accent == y.accent) &&
         (ignoresCase(c) || x.letterCase == y.letterCase);
}

namespace {

struct LikeToken {
  enum Kind { kAny, kOne, kChar, kSet };
  explicit LikeToken(Kind k, char16_t c = 0) : kind(k), ch(c) {}
  Kind kind;
  char16_t ch;
  std::vector<std::pair<char16_t, char16_t>> ranges;  // kSet: single characters are ranges of one
  bool negated = false;
};

std::vector<LikeToken> likeTokens(std::u16string_view p, std::optional<char16_t> escape) {
  std::vector<LikeToken> out;
  for (size_t i = 0; i < p.size(); ++i) {
    char16_t c = p[i];
    // An escape at the very end has nothing to escape and is read like any other pattern
    // character.
    if (escape && c == *escape && i + 1 < p.size()) {
      out.emplace_back(LikeToken::kChar, p[++i]);
    } else if (c == u'%') {
      if (out.empty() || out.back().kind != LikeToken::kAny) out.emplace_back(LikeToken::kAny);
    } else if (c == u'_') {
      out.emplace_back(LikeToken::kOne);
    } else if (c == u'[' && p.find(u']', i + 1) != std::u16string_view::npos) {
      size_t close = p.find(u']', i + 2);  // "[]]" is a set holding ]
      // Reached for "[]", which becomes a set without members and so matches no character.
      if (close == std::u16string_view::npos) close = p.find(u']', i + 1);
      LikeToken t(LikeToken::kSet);
      size_t k = i + 1;
      // The caret negates only when something follows it; "[^]" is a set holding the caret.
      if (k < close && p[k] == u'^' && k + 1 < close) {
        t.negated = true;
        ++k;
      }
      for (; k < close; ++k) {
        // A dash makes a range only between two characters: "[a-]" holds a and the dash.
        if (k + 2 < close && p[k + 1] == u'-') {
          t.ranges.emplace_back(p[k], p[k + 2]);
          k += 2;
        } else {
          t.ranges.emplace_back(p[k], p[k]);
        }
      }
      out.push_back(std::move(t));
      i = close;
    } else {
      out.emplace_back(LikeToken::kChar, c);
    }
  }
  return out;
}

bool tokenMatches(TextCompare c, const LikeToken& t, char16_t u) {
  switch (t.kind) {
    case LikeToken::kOne: return true;
    case LikeToken::kChar: return SameUnit(c, t.ch, u);
    case LikeToken::kSet: {
      bool in = false;
      for (const auto& [lo, hi] : t.ranges) {
        // Ranges follow the collation's order, not code points. Under kCsAs, where a sorts before
        // A, [a-c] takes A and B but not C.
        if (lo == hi ? SameUnit(c, lo, u)
                     : CompareUnits(c, std::u16string_view(&lo, 1), std::u16string_view(&u, 1)) <= 0 &&
                           CompareUnits(c, std::u16string_view(&u, 1), std::u16string_view(&hi, 1)) <= 0) {
          in = true;
          break;
        }
      }
      return in != t.negated;
    }
    default: return false;
  }
}

}  // namespace

bool LikeMatch(TextCompare c, std::u16string_view pattern, std::u16string_view text, std::optional<char16_t> escape,
               bool national) {
  std::vector<LikeToken> p = likeTokens(pattern, escape);
  // The text may end in spaces no token takes (non-Unicode LIKE only).
  size_t end = national ? text.size() : trimmed(text).size();
  auto finished = [&](size_t k) { return k >= end && (national ? k == text.size() : true); };
  size_t t = 0, k = 0;
  // Remembering the latest % is enough, since it can absorb whatever an earlier one could have
  // taken.
  size_t starToken = std::string::npos, starText = 0;
  while (true) {
    if (t < p.size() && p[t].kind == LikeToken::kAny) {
      starToken = t++;
      starText = k;
      continue;
    }
    if (t == p.size() && finished(k)) return true;
    if (t < p.size() && k < text.size() && tokenMatches(c, p[t], text[k])) {
      ++t;
      ++k;
      continue;
    }
    // Once the % has taken the whole text there is nothing left to retry.
    if (starToken == std::string::npos || starText >= text.size()) return false;
    t = starToken + 1;
    // The % takes one more unit and matching resumes behind it. For "%ab" on "aab" the first try
    // fails at the second a, and the retry from there succeeds.
    k = ++starText;
  }
}

}  // namespace tenvo::shopdb
