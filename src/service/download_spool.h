// The download spool: the records of one table's SyncToClient stream go to a
// file in the working directory as they arrive, and are applied from it once
// the stream has ended, so that a download costs disk, not memory, however
// large the table. A file is named tenvo-download-<process>-<n>-<table>.spool
// and lives as long as its spool; start-up removes those a stopped process
// left behind.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/apply.h"
#include "syn_base_table/syn_base_table.pb.h"
#include "util/error.h"

namespace tenvo::service {

namespace basepb = ::syn::base::table;

inline constexpr std::string_view kSpoolPrefix = "tenvo-download-";
inline constexpr std::string_view kSpoolSuffix = ".spool";

// One table's records on disk: appended one by one, then read back (from
// the first, as often as the apply asks) after Finish. Each record is its
// serialized message after its length (4 bytes, little-endian). The file
// is removed when the spool goes, whatever happened.
class DownloadSpool : public model::RecordSource {
 public:
  // A new, empty spool file for `table` in `folder`.
  static Result<std::unique_ptr<DownloadSpool>> Create(const std::filesystem::path& folder, const std::string& table);
  ~DownloadSpool() override;
  DownloadSpool(const DownloadSpool&) = delete;
  DownloadSpool& operator=(const DownloadSpool&) = delete;

  Error Append(const basepb::BaseSqlMsg& record);
  // Ends the writing: what the disk could not take shows here at the latest.
  Error Finish();

  size_t Count() const override { return count_; }
  Error Rewind() override;
  Result<bool> Next(basepb::BaseSqlMsg& record) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  DownloadSpool(std::FILE* file, std::filesystem::path path) : file_(file), path_(std::move(path)) {}
  Error fileError(const char* what, int code) const;

  std::FILE* file_;
  std::filesystem::path path_;
  std::vector<char> buffer_;  // the file's stdio buffer
  std::string bytes_;         // one record's bytes, reused
  size_t count_ = 0;
  size_t read_ = 0;
  uint64_t offset_ = 0;  // of the next record to read, for error texts
  bool finished_ = false;
  bool failed_ = false;
};

// The spool files in `folder` (a stopped process's), removed. Returns the
// names removed, and the error of the last one that could not be.
Result<std::vector<std::string>> RemoveLeftSpools(const std::filesystem::path& folder);

}  // namespace tenvo::service
