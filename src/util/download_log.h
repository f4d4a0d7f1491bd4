// File downloads as the update work logs them: the URL when the transfer
// starts, the reply's status line as soon as it arrives, a progress line every
// half second while the body comes in, and the outcome. Script batches and
// update packages are fetched this way; what a failure means to the caller
// (an alert, a failed batch) stays with the caller.
#pragma once

#include <filesystem>
#include <string>

#include "util/error.h"
#include "util/http_client.h"

namespace tenvo::util {

// GETs url into folder (relative to the working directory) with no overall
// time limit, the file named by HttpDownloadFile's rules. Logs at info
// "Downloading URL...", "  STATUS LINE", "  transferred N / TOTAL bytes
// (P%)" every 500 ms and "Download saved to ./PATH ", or at error "Download
// failed: ERROR". The url must have passed ValidateURL.
Result<HttpDownload> DownloadWithProgress(const std::string& url, const std::filesystem::path& folder);

// The saved file's path as the logs and the package records write it: UTF-8,
// "/" between the parts.
std::string DownloadedPathText(const std::filesystem::path& path);

}  // namespace tenvo::util
