#include "util/download_log.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/printf.h>

#include "log/logger.h"
#include "util/settings.h"

namespace tenvo::util {

using log::Logger;

namespace {

// The download lines end with a line break of their own; the log line ends there.
constexpr const char* kMsgDownloading = "Downloading %v...\n";
constexpr const char* kMsgStatus = "  %v\n";
constexpr const char* kMsgProgress = "  transferred %v / %v bytes (%.2f%%)\n";
constexpr const char* kMsgSaved = "Download saved to ./%v \n";
constexpr const char* kMsgDownloadFailed = "Download failed: %v\n";

// A progress line when bytes moved since the last one, at most this often:
// a long download gets a line every few seconds, a stalled one none.
constexpr std::chrono::seconds kProgressEvery{5};

// The formats above use Go's %v; every value given to them is text (numbers
// are turned into text first), so %s does, and the final line break goes.
std::string goFormat(std::string_view format) {
  std::string out(format);
  for (size_t at = out.find("%v"); at != std::string::npos; at = out.find("%v", at + 2)) out[at + 1] = 's';
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

std::string DownloadedPathText(const std::filesystem::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

Result<HttpDownload> DownloadWithProgress(const Settings& settings, const std::string& url,
                                          const std::filesystem::path& folder, std::uint64_t maxBytes) {
  HttpRequest request;
  request.url = url;
  request.timeLimit = std::chrono::seconds(settings.DownloadMaxSeconds);
  request.lowSpeedBytes = static_cast<long>(std::min<std::int64_t>(settings.DownloadLowSpeedBytes, LONG_MAX));
  request.lowSpeedTime = std::chrono::seconds(settings.DownloadLowSpeedSeconds);
  request.maxBodyBytes = maxBytes;
  request.requireFramedBody = true;
  request.onStatus = [](const std::string& statusLine) {
    Logger.info(fmt::sprintf(goFormat(kMsgStatus), statusLine));
  };
  auto lastLine = std::chrono::steady_clock::now();
  std::uint64_t lastDone = 0;
  // Returning false would abort the transfer, and an exception would end it
  // too: a line that cannot be written is dropped instead.
  request.progress = [&lastLine, &lastDone](std::uint64_t done, std::uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLine < kProgressEvery || done == lastDone) return true;
    lastLine = now;
    lastDone = done;
    // An unknown total shows as 0 bytes and 0.00%.
    const double percent = total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 0.0;
    try {
      Logger.info(fmt::sprintf(goFormat(kMsgProgress), std::to_string(done), std::to_string(total), percent));
    } catch (...) {
    }
    return true;
  };
  Logger.info(fmt::sprintf(goFormat(kMsgDownloading), RedactURL(url)));
  Result<HttpDownload> got = HttpDownloadFile(std::move(request), folder);
  if (got.err) {
    Logger.error(fmt::sprintf(goFormat(kMsgDownloadFailed), got.err.Text()));
  } else {
    Logger.info(fmt::sprintf(goFormat(kMsgSaved), DownloadedPathText(got.value.path)));
  }
  return got;
}

}  // namespace tenvo::util
