#include "log/logfile.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/platform.h"

namespace tenvo::log {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kBlockSize = 8192;

void stripLeadingNul(std::string& s) {
  size_t n = 0;
  while (n < s.size() && s[n] == '\0') ++n;
  s.erase(0, n);
}

bool emptyWithoutNul(const std::string& s) {
  return s.find_first_not_of('\0') == std::string::npos;
}

std::vector<std::string> splitLines(const std::string& block) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = block.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(block.substr(start));
      return out;
    }
    out.push_back(block.substr(start, nl - start));
    start = nl + 1;
  }
}

// The blocks of the result, the last block of the file first.
std::string ReverseByteArray(std::vector<std::vector<std::string>>& blocks) {
  std::string out;
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    for (const std::string& seg : *it) out += seg;
  }
  return out;
}

}  // namespace

std::string getLogFilePath() { return LogSavePath; }

std::string GetLogFileFullPath() {
  platform::LocalTime lt = platform::ToLocalTime(std::time(nullptr));
  char date[40];
  std::snprintf(date, sizeof date, "%04d%02d%02d", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                lt.tm.tm_mday);
  return std::string(LogSavePath) + LogSaveName + date + "." + LogFileExt;
}

// Reads the file backwards in blocks of 8192 bytes aligned to the end of the
// file as it was when we started, and keeps the last `count` segments, where a
// segment is the text of one block between two line feeds. A line that
// straddles a block boundary therefore counts twice but is returned whole.
// Only the blocks needed are read, so a large log costs a few reads.
std::string GetLastLines(int64_t count) {
  const std::string path = GetLogFileFullPath();
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), std::strerror(errno));
    return "";
  }
  auto currentSize = [&path]() -> int64_t {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<int64_t>(size);
  };

  std::vector<std::vector<std::string>> blocks;
  int64_t kept = 0;
  const int64_t rem = currentSize() % kBlockSize;
  std::string buf(kBlockSize, '\0');
  for (int64_t i = 0; kept < count; ++i) {
    const int64_t size = currentSize();
    if (i > size / kBlockSize) break;
    const int64_t offset = size - rem - i * kBlockSize;
    if (offset < 0) break;  // the file shrank while we read it

    file.clear();
    file.seekg(offset);
    file.read(buf.data(), kBlockSize);
    const std::streamsize n = file.gcount();
    if (n == 0) {
      if (file.bad()) {
        std::fprintf(stderr, "Read file error:read %s: %s\n", path.c_str(), std::strerror(errno));
        return "";
      }
      continue;  // end of file: this block adds nothing
    }

    std::vector<std::string> segs = splitLines(buf.substr(0, static_cast<size_t>(n)));
    if (segs.size() == 1 && emptyWithoutNul(segs[0])) continue;
    if (kept + static_cast<int64_t>(segs.size()) > count) {
      segs.erase(segs.begin(), segs.end() - (count - kept));
    }
    for (std::string& seg : segs) {
      seg += '\n';
      stripLeadingNul(seg);
    }
    segs.back().pop_back();  // the block's own text, without a line feed added at its end
    kept += static_cast<int64_t>(segs.size());
    blocks.push_back(std::move(segs));
  }
  return ReverseByteArray(blocks);
}

void ClearLogsBeforeDay() {
  std::error_code ec;
  fs::directory_iterator it(LogSavePath, ec);
  if (ec) return;
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(72);
  for (const fs::directory_entry& entry : it) {
    std::error_code e;
    if (entry.is_directory(e)) continue;
    auto mtime = entry.last_write_time(e);
    if (e) continue;
    if (mtime < cutoff) fs::remove(fs::path(LogSavePath) / entry.path().filename(), e);
  }
}

}  // namespace tenvo::log
