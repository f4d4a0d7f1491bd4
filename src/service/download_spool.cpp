/*
 * Holds one table's downloaded records in a temporary file, each as a four-byte length followed by
 * the serialized message. A spool is used in a fixed order: Create, Append for each record,
 * Finish, Rewind, then Next until it returns false. The flags failed_ and finished_ guard that
 * order, and count_ tells Next where the records end. The file lives as long as the object;
 * RemoveLeftSpools clears files whose owner never reached its destructor.
 */
#include "service/download_spool.h"

#include <atomic>
#include <cerrno>
#include <system_error>

#include "log/logger.h"
#include "platform/platform.h"

namespace tenvo::service {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMsgRemoveFailed = "删除下载暂存文件出错：";
constexpr const char* kCreate = "创建下载暂存文件";
constexpr const char* kWrite = "写下载暂存文件";
constexpr const char* kRead = "读下载暂存文件";

// Reads and writes go through a buffer of this size.
constexpr size_t kBufferBytes = size_t{64} << 10;
// No record the server can send comes near this: a length beyond it is a
// damaged file, not a reason to allocate.
constexpr uint32_t kMaxRecordBytes = uint32_t{256} << 20;

// Spool files of one process are told apart by this count.
std::atomic<uint64_t> spoolsMade{0};

// The table's name as it goes into a file name: letters, digits and _ kept,
// anything else _.
std::string fileNamePart(const std::string& table) {
  std::string out;
  // Only the first 64 bytes are used; "dbo.T_A" gives "dbo_T_A". Two tables may end up alike,
  // which the running count in the file name makes up for.
  for (char c : table.substr(0, 64)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += plain ? c : '_';
  }
  return out;
}

// The x in the mode makes the open fail when the file exists instead of emptying it, and the +
// lets the same handle read back what was written.
std::FILE* createNew(const fs::path& path) {
#ifdef _WIN32
  return _wfopen(path.c_str(), L"w+bx");
#else
  return std::fopen(path.c_str(), "w+bx");
#endif
}

bool isSpoolName(const std::string& name) {
  return name.size() > kSpoolPrefix.size() + kSpoolSuffix.size() && name.starts_with(kSpoolPrefix) &&
         name.ends_with(kSpoolSuffix);
}

}  // namespace

Result<std::unique_ptr<DownloadSpool>> DownloadSpool::Create(const fs::path& folder, const std::string& table) {
  const std::string name = std::string(kSpoolPrefix) + std::to_string(platform::CurrentProcessId()) + "-" +
                           std::to_string(++spoolsMade) + "-" + fileNamePart(table) + std::string(kSpoolSuffix);
  const fs::path path = folder / name;
  errno = 0;
  std::FILE* file = createNew(path);
  if (file == nullptr) {
    const int code = errno;
    return {nullptr, Error::New(std::string(kCreate) + " " + platform::PathToUtf8(path) + " 出错：" +
                                std::generic_category().message(code))};
  }
  std::unique_ptr<DownloadSpool> spool(new DownloadSpool(file, path));
  spool->buffer_.resize(kBufferBytes);
  std::setvbuf(file, spool->buffer_.data(), _IOFBF, spool->buffer_.size());
  return {std::move(spool), Error()};
}

DownloadSpool::~DownloadSpool() {
  // Closing flushes through buffer_, so it has to happen here, before the members are destroyed.
  // It also comes before the removal, since Windows does not delete a file that is still open this
  // way.
  std::fclose(file_);
  std::error_code ec;
  fs::remove(path_, ec);
  if (ec) log::Logger.error(kMsgRemoveFailed + platform::PathToUtf8(path_) + ": " + ec.message());
}

Error DownloadSpool::fileError(const char* what, int code) const {
  std::string text = std::string(what) + " " + platform::PathToUtf8(path_) + " 出错：";
  text += code != 0 ? std::generic_category().message(code) : "unexpected end of file";
  return Error::New(std::move(text));
}

Error DownloadSpool::Append(const basepb::BaseSqlMsg& record) {
  // A failed write may leave half a record in the file, so the failure is final: Append, Finish,
  // Rewind and Next all refuse from then on.
  if (failed_ || finished_) return fileError(kWrite, failed_ ? EIO : EBADF);
  bytes_.clear();
  if (!record.SerializeToString(&bytes_) || bytes_.size() > kMaxRecordBytes) {
    failed_ = true;
    return fileError(kWrite, EMSGSIZE);
  }
  const auto size = static_cast<uint32_t>(bytes_.size());
  // Lowest byte first, whatever the machine's byte order: a size of 300 is written as 44, 1, 0, 0.
  const unsigned char length[4] = {static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                                   static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
  errno = 0;
  if (std::fwrite(length, 1, 4, file_) != 4 || std::fwrite(bytes_.data(), 1, bytes_.size(), file_) != bytes_.size()) {
    failed_ = true;
    return fileError(kWrite, errno != 0 ? errno : EIO);
  }
  ++count_;
  return Error();
}

Error DownloadSpool::Finish() {
  if (failed_) return fileError(kWrite, EIO);
  finished_ = true;
  errno = 0;
  if (std::fflush(file_) != 0 || std::ferror(file_)) {
    failed_ = true;
    return fileError(kWrite, errno != 0 ? errno : EIO);
  }
  return Error();
}

Error DownloadSpool::Rewind() {
  if (!finished_ || failed_) return fileError(kRead, EBADF);
  errno = 0;
  // Writing leaves the position at the end of the file, so Next needs this first; calling it again
  // starts another pass.
  if (std::fseek(file_, 0, SEEK_SET) != 0) return fileError(kRead, errno != 0 ? errno : EIO);
  read_ = 0;
  offset_ = 0;
  return Error();
}

Result<bool> DownloadSpool::Next(basepb::BaseSqlMsg& record) {
  if (!finished_ || failed_) return {false, fileError(kRead, EBADF)};
  // The end is known by count, not by end of file, so a file cut short between two records is
  // reported as damaged.
  if (read_ == count_) return {false, Error()};
  // A short read is an error of the disk (errno) or a file cut short.
  auto damaged = [this](const char* what) {
    // The position is where the record's length begins: after records of 100 and 50 bytes, damage
    // in the next one is reported as record 3 at 158.
    return Error::New(std::string(kRead) + " " + platform::PathToUtf8(path_) + " 出错：" + what + "，第" +
                      std::to_string(read_ + 1) + "条记录，位置 " + std::to_string(offset_));
  };
  unsigned char length[4];
  errno = 0;
  if (std::fread(length, 1, 4, file_) != 4) {
    if (std::ferror(file_)) return {false, fileError(kRead, errno != 0 ? errno : EIO)};
    return {false, damaged("文件不完整")};
  }
  const uint32_t size =
      uint32_t{length[0]} | uint32_t{length[1]} << 8 | uint32_t{length[2]} << 16 | uint32_t{length[3]} << 24;
  if (size > kMaxRecordBytes) return {false, damaged("记录长度无效")};
  bytes_.resize(size);
  if (size > 0 && std::fread(bytes_.data(), 1, size, file_) != size) {
    if (std::ferror(file_)) return {false, fileError(kRead, errno != 0 ? errno : EIO)};
    return {false, damaged("文件不完整")};
  }
  if (!record.ParseFromString(bytes_)) return {false, damaged("记录无法解析")};
  ++read_;
  offset_ += 4 + uint64_t{size};
  return {true, Error()};
}

// Matches by name alone, without regard to the process id in it, so it has to run before any spool
// in the folder is in use.
Result<std::vector<std::string>> RemoveLeftSpools(const fs::path& folder) {
  // The names first, then the removals: a folder is not changed while it is
  // being listed.
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {{}, Error::New(platform::PathToUtf8(folder) + ": " + ec.message())};
  // A failing increment turns the iterator into the end iterator, so the loop stops and ec is
  // looked at after it; files found by then are still removed.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type;
    if (isSpoolName(platform::PathToUtf8(it->path().filename())) && it->is_regular_file(type)) {
      found.push_back(it->path());
    }
  }
  Error last;
  if (ec) last = Error::New(platform::PathToUtf8(folder) + ": " + ec.message());
  std::vector<std::string> removed;
  for (const fs::path& p : found) {
    std::error_code gone;
    fs::remove(p, gone);
    if (gone) {
      last = Error::New(platform::PathToUtf8(p) + ": " + gone.message());
    } else {
      removed.push_back(platform::PathToUtf8(p.filename()));
    }
  }
  return {std::move(removed), last};
}

}  // namespace tenvo::service
