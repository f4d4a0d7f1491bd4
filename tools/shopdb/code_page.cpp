#include "shopdb/code_page.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <map>

namespace tenvo::shopdb {

namespace {

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The bytes of the UTF-8 sequence at the start of `s` (1 for a byte that
// starts none).
size_t utf8Sequence(std::string_view s) {
  unsigned char lead = static_cast<unsigned char>(s[0]);
  size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  size_t k = 1;
  while (k < n && k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) ++k;
  return k;
}

size_t oneByte(std::string_view) {
  return 1;
}
size_t twoBytes(std::string_view) {
  return 2;
}

// iconv descriptors are not safe to share between threads: each thread opens
// the ones it needs once and keeps them.
class Converters {
 public:
  ~Converters() {
    for (auto& entry : open_) {
      if (entry.second != kFailed) iconv_close(entry.second);
    }
  }
  iconv_t Get(const char* to, const char* from) {
    auto key = std::make_pair(std::string(to), std::string(from));
    auto it = open_.find(key);
    if (it == open_.end()) it = open_.emplace(key, iconv_open(to, from)).first;
    return it->second;
  }
  static inline const iconv_t kFailed = reinterpret_cast<iconv_t>(-1);

 private:
  std::map<std::pair<std::string, std::string>, iconv_t> open_;
};

thread_local Converters converters;

// Converts `in` with `cd`. A sequence the conversion cannot take becomes
// `question` (a '?' in the output's encoding) and is passed over (`skip` says
// how many bytes it has); so does one cut off at the end. A character outside
// the Basic Multilingual Plane becomes two, one for each of its UTF-16 units,
// as SQL Server converts them.
std::string convert(iconv_t cd, std::string_view in, size_t (*skip)(std::string_view), std::string_view question) {
  std::string out(in.size() * 2 + 16, '\0');
  size_t used = 0;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* from = const_cast<char*>(in.data());
  size_t left = in.size();
  while (left > 0) {
    char* to = out.data() + used;
    size_t room = out.size() - used;
    size_t rc = iconv(cd, &from, &left, &to, &room);
    used = static_cast<size_t>(to - out.data());
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    size_t n = std::min(skip(std::string_view(from, left)), left);
    for (size_t k = skip == utf8Sequence && n == 4 ? 2 : 1; k > 0; --k) {
      if (out.size() - used < question.size()) out.resize(out.size() * 2);
      out.replace(used, question.size(), question);
      used += question.size();
    }
    from += n;
    left -= n;
  }
  out.resize(used);
  return out;
}

}  // namespace

const CodePage* CodePage::Find(int number) {
  static const CodePage kPages[] = {
      {437, "CP437"},   {850, "CP850"},           {874, "CP874"},
      {932, "CP932"},   {936, "CP936"},           {949, "CP949"},
      {950, "CP950"},   {1250, "CP1250"},         {1251, "CP1251"},
      {1252, "CP1252"}, {1253, "CP1253"},         {1254, "CP1254"},
      {1255, "CP1255"}, {1256, "CP1256"},         {1257, "CP1257"},
      {1258, "CP1258"}, {kUtf8CodePage, "UTF-8"}, {kUtf16CodePage, "UTF-16LE"},
  };
  for (const CodePage& p : kPages) {
    if (p.number_ == number) return &p;
  }
  return nullptr;
}

// Whether ASCII text is the same bytes in this code page (all but UTF-16).
bool CodePage::keepsAscii() const {
  return number_ != kUtf16CodePage;
}

std::string CodePage::Encode(std::string_view utf8) const {
  if (number_ == kUtf8CodePage || (keepsAscii() && isAscii(utf8))) return std::string(utf8);
  iconv_t cd = converters.Get(iconvName_, "UTF-8");
  if (cd == Converters::kFailed) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); i += utf8Sequence(utf8.substr(i))) {
      unsigned char lead = static_cast<unsigned char>(utf8[i]);
      out += lead < 0x80 ? std::string(1, utf8[i]) : lead >= 0xF0 ? "??" : "?";
    }
    return out;
  }
  return convert(cd, utf8, utf8Sequence, number_ == kUtf16CodePage ? std::string_view("?\0", 2) : "?");
}

std::string CodePage::Decode(std::string_view bytes) const {
  if (number_ == kUtf8CodePage || (keepsAscii() && isAscii(bytes))) return std::string(bytes);
  iconv_t cd = converters.Get("UTF-8", iconvName_);
  if (cd == Converters::kFailed) {
    std::string out(bytes);
    for (char& c : out) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
    return out;
  }
  return convert(cd, bytes, number_ == kUtf16CodePage ? twoBytes : oneByte, "?");
}

std::string CodePage::Hold(std::string_view utf8, size_t* bytes) const {
  if (number_ == kUtf8CodePage || (keepsAscii() && isAscii(utf8))) {
    if (bytes) *bytes = utf8.size();
    return std::string(utf8);
  }
  std::string encoded = Encode(utf8);
  if (bytes) *bytes = encoded.size();
  return Decode(encoded);
}

size_t CodePage::ByteLength(std::string_view utf8) const {
  if (number_ == kUtf8CodePage || (keepsAscii() && isAscii(utf8))) return utf8.size();
  return Encode(utf8).size();
}

}  // namespace tenvo::shopdb
