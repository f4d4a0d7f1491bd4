#include "fileserver/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "fileserver/package_names.h"
#include "platform/platform.h"
#include "util/value_text.h"

#ifndef _WIN32
#include <limits.h>
#include <locale.h>
#endif

namespace tenvo::fileserver {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOpenFailed = "无法打开压缩包 ";
constexpr std::string_view kReadFailed = "读取压缩包出错：";
constexpr std::string_view kMakeFolderFailed = "无法创建解压目录 ";
constexpr std::string_view kEntry = "压缩包条目 ";
constexpr std::string_view kAbsolute = " 是绝对路径，拒绝解压";
constexpr std::string_view kDriveLetter = " 带有盘符，拒绝解压";
constexpr std::string_view kDotDot = " 含有 \"..\"，拒绝解压";
constexpr std::string_view kNoName = " 没有文件名，拒绝解压";
constexpr std::string_view kLink = " 是链接，拒绝解压";
constexpr std::string_view kSpecial = " 不是普通文件或文件夹，拒绝解压";
constexpr std::string_view kWriteFailed = " 解压出错：";
constexpr std::string_view kSizeMismatch = " 声明的大小与数据不符，拒绝解压";
constexpr std::string_view kPathTooLong = " 路径过长，拒绝解压";
constexpr std::string_view kNameTooLong = " 含有过长的文件名，拒绝解压";
constexpr std::string_view kInSegment = " 中的 ";
constexpr std::string_view kRefused = "，拒绝解压";
constexpr std::string_view kTotalTooBig = "解压后的总大小超过上限 ";
constexpr std::string_view kBytesRefused = " 字节，拒绝解压";
constexpr std::string_view kClearFailed = "无法清除上次解压留下的目录 ";
constexpr std::string_view kNoUpdateInf = "升级包中没有update.inf文件";
constexpr std::string_view kUpdateInfNotAFile = "升级包中的 update.inf 不是普通文件";
constexpr std::string_view kMoveArchiveFailed = "无法把压缩包移入解压目录：";
constexpr std::string_view kReplaceFailed = "无法用解压的内容替换目录 ";

// At most this much of a name from the archive goes into an error text.
constexpr size_t kShownNameBytes = 200;

// The longest name of one file or folder, and the longest path the file
// functions take (with its terminating zero): UTF-16 units on Windows, where
// the service does not opt in to longer paths, bytes elsewhere.
constexpr size_t kMaxNameLength = 255;
#ifdef _WIN32
constexpr size_t kMaxPathLength = 260;
#else
constexpr size_t kMaxPathLength = PATH_MAX;
#endif

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archiveText(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "未知错误";
}

// A name from the archive as an error text shows it: cut after
// kShownNameBytes (at a character boundary) and control characters written
// as \xNN, so that a hostile name can neither flood nor break a log line.
std::string shownName(std::string_view name) {
  const bool cut = name.size() > kShownNameBytes;
  name = util::Utf8Prefix(name, kShownNameBytes);
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (cut) out += "…";
  return out;
}

Error entryError(const std::string& name, std::string_view why) {
  return Error::New(std::string(kEntry) + "\"" + shownName(name) + "\"" + std::string(why));
}

// The entry's name as UTF-8 (a RAR archive keeps its names in Unicode).
std::string entryName(archive_entry* e) {
#ifdef _WIN32
  if (const wchar_t* w = archive_entry_pathname_w(e)) return platform::PathToUtf8(fs::path(w));
#endif
  if (const char* u = archive_entry_pathname_utf8(e)) return u;
  const char* m = archive_entry_pathname(e);
  return m != nullptr ? m : "";
}

// The folder names of an entry's path ("/" and "\" both separate them, as
// they do on Windows; "." and empty names dropped), or why the entry may not
// be unpacked below the package folder.
Result<std::vector<std::string>> entrySegments(const std::string& name) {
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return {{}, entryError(name, kAbsolute)};
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return {{}, entryError(name, kDriveLetter)};
  }
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    std::string seg = name.substr(start, end - start);
    if (seg == "..") return {{}, entryError(name, kDotDot)};
    if (!seg.empty() && seg != ".") segments.push_back(std::move(seg));
    start = end + 1;
  }
  return {std::move(segments), {}};
}

// Refuses a file or folder name that Windows would not store as it is (a
// device name, a ":" stream, a reserved character, a trailing dot or blank),
// on every platform alike: a package is unpacked the same everywhere.
Error checkSegmentNames(const std::string& name, const std::vector<std::string>& segments) {
  for (const auto& seg : segments) {
    std::string why = WhyNotPlainName(seg);
    if (why.empty()) continue;
    std::string where = segments.size() == 1 ? " " : std::string(kInSegment) + "\"" + shownName(seg) + "\" ";
    return entryError(name, where + why + std::string(kRefused));
  }
  return {};
}

// Refuses an entry whose destination the file functions would not take in
// one piece: a name or a whole path over the platform's limit (libarchive
// would otherwise walk into such a path by changing the process's working
// directory).
Error checkLength(const std::string& name, const fs::path& destination,
                  const std::vector<std::string>& segments) {
  for (const auto& seg : segments) {
    if (platform::PathFromUtf8(seg).native().size() > kMaxNameLength) return entryError(name, kNameTooLong);
  }
  if (destination.native().size() >= kMaxPathLength) return entryError(name, kPathTooLong);
  return {};
}

Error totalTooBig(std::uint64_t maxTotalBytes) {
  return Error::New(std::string(kTotalTooBig) + std::to_string(maxTotalBytes) + std::string(kBytesRefused));
}

#ifndef _WIN32
// libarchive turns the archive's Unicode names into the text of the calling
// thread's locale; in the "C" locale a Chinese name would come out as "?".
// For the length of one unpacking the calling thread reads names as UTF-8,
// which is what file names are on the POSIX builds. The process locale and
// the other threads are left alone.
class Utf8NamesOnThisThread {
 public:
  Utf8NamesOnThisThread() {
    utf8_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8_ != static_cast<locale_t>(0)) previous_ = uselocale(utf8_);
  }
  ~Utf8NamesOnThisThread() {
    if (utf8_ == static_cast<locale_t>(0)) return;
    uselocale(previous_);
    freelocale(utf8_);
  }
  Utf8NamesOnThisThread(const Utf8NamesOnThisThread&) = delete;
  Utf8NamesOnThisThread& operator=(const Utf8NamesOnThisThread&) = delete;

 private:
  locale_t utf8_ = static_cast<locale_t>(0);
  locale_t previous_ = static_cast<locale_t>(0);
};
#endif

// Points the entry at target for the disk writer.
void setTarget(archive_entry* e, const fs::path& target) {
#ifdef _WIN32
  archive_entry_copy_pathname_w(e, target.c_str());
#else
  archive_entry_copy_pathname(e, target.c_str());
#endif
}

// Copies the entry's data to the writer, counting what arrives: the data
// must come in one unbroken run (a RAR entry is never sparse, so a gap in
// the offsets is a lie about the size), never beyond the size the header
// declares and, at its end, exactly that size. No byte past the package's
// ceiling is written.
Error copyData(archive* in, archive* out, const std::string& name, std::optional<std::uint64_t> declared,
               std::uint64_t& total, std::uint64_t maxTotalBytes) {
  std::uint64_t received = 0;
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return entryError(name, std::string(kWriteFailed) + archiveText(in));
    if (offset < 0 || static_cast<std::uint64_t>(offset) != received) return entryError(name, kSizeMismatch);
    if (size > maxTotalBytes - total) return totalTooBig(maxTotalBytes);
    if (declared && size > *declared - received) return entryError(name, kSizeMismatch);
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN) {
      return entryError(name, std::string(kWriteFailed) + archiveText(out));
    }
    received += size;
    total += size;
  }
  if (declared && received != *declared) return entryError(name, kSizeMismatch);
  return {};
}

// Every entry is checked by name, type, length and declared size first and
// then written at folder/<its relative path>, without changing the working
// directory (other threads rely on it). libarchive's secure-extraction flags
// stay on as a second guard: no writing through a link already on disk, no
// ".." and, for a folder given relative to the working directory, no
// absolute path.
Error unpackEntries(const fs::path& archivePath, const fs::path& folder, std::uint64_t maxTotalBytes) {
#ifndef _WIN32
  Utf8NamesOnThisThread utf8Names;
#endif
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  if (!in || !out) return Error::New(std::string(kReadFailed) + "out of memory");
  archive_read_support_format_rar(in.get());
  archive_read_support_format_rar5(in.get());
#ifdef _WIN32
  int opened = archive_read_open_filename_w(in.get(), archivePath.c_str(), 1 << 16);
#else
  int opened = archive_read_open_filename(in.get(), archivePath.c_str(), 1 << 16);
#endif
  if (opened != ARCHIVE_OK) {
    return Error::New(std::string(kOpenFailed) + platform::PathToUtf8(archivePath) + "：" + archiveText(in.get()));
  }

  // The disk writer refuses a ".." anywhere in the path it is given, so the
  // folder itself is given without one.
  fs::path base = folder.lexically_normal();
  for (const auto& part : base) {
    if (part == "..") {
      std::error_code ec;
      base = fs::absolute(folder, ec).lexically_normal();
      break;
    }
  }
  int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
  if (base.is_relative()) flags |= ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
  archive_write_disk_set_options(out.get(), flags);

  std::error_code ec;
  fs::create_directories(base, ec);
  // Path lengths are measured where the files really go.
  fs::path absoluteBase;
  if (!ec) absoluteBase = fs::absolute(base, ec).lexically_normal();
  if (ec) {
    return Error::New(std::string(kMakeFolderFailed) + platform::PathToUtf8(folder) + "：" + ec.message());
  }

  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      std::string name = entry != nullptr ? entryName(entry) : "";
      return Error::New(std::string(kReadFailed) + archiveText(in.get()) +
                        (name.empty() ? "" : "（" + shownName(name) + "）"));
    }
    std::string name = entryName(entry);
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_filetype(entry) == AE_IFLNK) {
      return entryError(name, kLink);
    }
    const bool isDir = archive_entry_filetype(entry) == AE_IFDIR;
    if (!isDir && archive_entry_filetype(entry) != AE_IFREG) return entryError(name, kSpecial);
    auto [segments, bad] = entrySegments(name);
    if (bad) return bad;
    if (segments.empty()) {
      if (isDir) continue;  // "./": the package folder itself
      return entryError(name, kNoName);
    }
    if (Error e = checkSegmentNames(name, segments)) return e;
    fs::path target = base;
    fs::path absoluteTarget = absoluteBase;
    for (const auto& s : segments) {
      target /= platform::PathFromUtf8(s);
      absoluteTarget /= platform::PathFromUtf8(s);
    }
    if (Error e = checkLength(name, absoluteTarget, segments)) return e;

    std::optional<std::uint64_t> declared;
    if (!isDir && archive_entry_size_is_set(entry)) {
      if (archive_entry_size(entry) < 0) return entryError(name, kSizeMismatch);
      declared = static_cast<std::uint64_t>(archive_entry_size(entry));
      if (*declared > maxTotalBytes - total) return totalTooBig(maxTotalBytes);
    }
    setTarget(entry, target);
    // The writer learns no size: given one, it would pad or cut the file to
    // it whatever the data, also when the entry fails halfway.
    archive_entry_unset_size(entry);

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return entryError(name, std::string(kWriteFailed) + archiveText(out.get()));
    }
    // Read to its end even when empty: the archive's checksum of the data is
    // compared there.
    if (!isDir) {
      if (Error e = copyData(in.get(), out.get(), name, declared, total, maxTotalBytes)) return e;
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return entryError(name, std::string(kWriteFailed) + archiveText(out.get()));
    }
  }
  // Folder times are set last, when nothing more is written into them.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) {
    return Error::New(std::string(kReadFailed) + archiveText(out.get()));
  }
  return {};
}

// folder's sibling ".<folder's name><suffix>".
fs::path besideFolder(const fs::path& folder, std::string_view suffix) {
  fs::path name(".");
  name += folder.filename();
  name += platform::PathFromUtf8(suffix);
  return folder.parent_path() / name;
}

// Where p lies below folder, or nothing when it lies elsewhere. Links and,
// on Windows, letter case are resolved as far as the paths exist.
std::optional<fs::path> pathBelow(const fs::path& p, const fs::path& folder) {
  auto resolved = [](const fs::path& q) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(q, ec);
    if (ec) r = fs::absolute(q, ec).lexically_normal();
    return r;
  };
  fs::path rel = resolved(p).lexically_relative(resolved(folder));
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return rel;
}

std::string failureText(std::string_view what, const fs::path& p, const std::error_code& ec) {
  return std::string(what) + platform::PathToUtf8(p) + "：" + ec.message();
}

}  // namespace

UnpackOutcome UnpackPackage(const fs::path& archivePath, const fs::path& target, const UnpackLimits& limits) {
  using Kind = UnpackOutcome::Kind;
  const fs::path folder = target.has_filename() ? target : target.parent_path();
  const fs::path staging = besideFolder(folder, ".unpacking");
  const fs::path old = besideFolder(folder, ".old");

  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec) return {Kind::kUnpackFailed, Error::New(failureText(kClearFailed, staging, ec))};
  auto fail = [&](Kind kind, Error err) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return UnpackOutcome{kind, std::move(err)};
  };

  if (Error err = unpackEntries(archivePath, staging, limits.maxTotalBytes)) return fail(Kind::kUnpackFailed, err);
  const fs::file_status inf = fs::symlink_status(staging / "update.inf", ec);
  if (!fs::exists(inf)) return fail(Kind::kNoUpdateInf, Error::New(std::string(kNoUpdateInf)));
  if (!fs::is_regular_file(inf)) return fail(Kind::kNoUpdateInf, Error::New(std::string(kUpdateInfNotAFile)));

  // The downloaded archive stays beside what was unpacked from it. It
  // replaces an entry of the same name, if the package has one.
  const std::optional<fs::path> archiveBelow = pathBelow(archivePath, folder);
  const fs::path movedArchive = archiveBelow ? staging / *archiveBelow : fs::path();
  if (archiveBelow) {
    fs::create_directories(movedArchive.parent_path(), ec);
    if (!ec) fs::rename(archivePath, movedArchive, ec);
    if (ec) return fail(Kind::kUnpackFailed, Error::New(std::string(kMoveArchiveFailed) + ec.message()));
  }
  auto undo = [&](const std::error_code& cause) {
    std::error_code ignored;
    if (archiveBelow) fs::rename(movedArchive, archivePath, ignored);
    return fail(Kind::kUnpackFailed, Error::New(failureText(kReplaceFailed, folder, cause)));
  };

  const bool hadFolder = fs::exists(fs::symlink_status(folder, ec));
  if (hadFolder) {
    fs::remove_all(old, ec);
    if (!ec) fs::rename(folder, old, ec);
    if (ec) return undo(ec);
  }
  fs::rename(staging, folder, ec);
  if (ec) {
    std::error_code ignored;
    if (hadFolder) fs::rename(old, folder, ignored);
    return undo(ec);
  }
  // What is left of the earlier folder goes with the next unpacking if it
  // cannot go now (a file still open on Windows).
  fs::remove_all(old, ec);
  return {Kind::kOk, {}};
}

}  // namespace tenvo::fileserver
