// File downloads as the update work logs them: the URL (without user
// information and query) when the transfer starts, the reply's status line as
// soon as it arrives, a progress line at most every five seconds while bytes
// come in, and the outcome. Script batches and
// update packages are fetched this way; what a failure means to the caller
// (an alert, a failed batch) stays with the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/error.h"
#include "util/http_client.h"
#include "util/settings.h"

namespace tenvo::util {

// GETs url into folder (relative to the working directory), the file named by
// HttpDownloadFile's rules, within the settings' download bounds: at most
// maxBytes, DownloadMaxSeconds in all, and no slower than
// DownloadLowSpeedBytes a second for DownloadLowSpeedSeconds; the body must
// carry its own end. Logs at info "Downloading URL...", "  STATUS LINE",
// "  transferred N / TOTAL bytes (P%)" and "Download saved to ./PATH ", or at
// error "Download failed: ERROR". The url must have passed ValidateURL.
Result<HttpDownload> DownloadWithProgress(const Settings& settings, const std::string& url,
                                          const std::filesystem::path& folder, std::uint64_t maxBytes);

// The saved file's path as the logs and the package records write it: UTF-8,
// "/" between the parts.
std::string DownloadedPathText(const std::filesystem::path& path);

}  // namespace tenvo::util
