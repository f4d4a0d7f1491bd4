#include "fileserver/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/platform.h"

#ifndef _WIN32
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

Error entryError(const std::string& name, std::string_view why) {
  return Error::New(std::string(kEntry) + "\"" + name + "\"" + std::string(why));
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

// Copies the entry's data to the writer.
Error copyData(archive* in, archive* out, const std::string& name) {
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return entryError(name, std::string(kWriteFailed) + archiveText(in));
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN) {
      return entryError(name, std::string(kWriteFailed) + archiveText(out));
    }
  }
}

}  // namespace

// Every entry is checked by name and type first and then written at
// folder/<its relative path>, without changing the working directory (other
// threads rely on it). libarchive's secure-extraction flags stay on as a
// second guard: no writing through a link already on disk, no ".." and, for a
// folder given relative to the working directory, no absolute path.
Error UnpackRar(const fs::path& archivePath, const fs::path& folder) {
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
  if (ec) {
    return Error::New(std::string(kMakeFolderFailed) + platform::PathToUtf8(folder) + "：" + ec.message());
  }

  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      std::string name = entry != nullptr ? entryName(entry) : "";
      return Error::New(std::string(kReadFailed) + archiveText(in.get()) + (name.empty() ? "" : "（" + name + "）"));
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
    fs::path target = base;
    for (const auto& s : segments) target /= platform::PathFromUtf8(s);
    setTarget(entry, target);

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return entryError(name, std::string(kWriteFailed) + archiveText(out.get()));
    }
    // Read to its end even when empty: the archive's checksum of the data is
    // compared there.
    if (!isDir) {
      if (Error e = copyData(in.get(), out.get(), name)) return e;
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

}  // namespace tenvo::fileserver
