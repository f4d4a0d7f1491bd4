// A scratch copy of a small emulated shop database for the emulator's fuzz
// targets and the tests that run their corpora: the template is made once per
// process in a temporary folder, and every input gets a fresh copy of it, so
// that what one input creates or deletes never shapes the next.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "shopdb/shopdb.h"

namespace tenvo::fuzz {

// Tables of the kinds a shop database has, with a few rows, so that inputs
// naming them get past name lookup to translation and execution.
inline constexpr const char* kScratchSchema = R"(
CREATE TABLE T_GOODS (F_ID int NOT NULL PRIMARY KEY, F_NAME nvarchar(50) NOT NULL, F_CODE varchar(20) NULL,
  F_PRICE decimal(18,4) NOT NULL DEFAULT 0, F_COST money NULL, F_QTY int NULL, F_RATE float NULL,
  F_FLAG bit NOT NULL DEFAULT 0, F_AT datetime NULL, F_DAY date NULL, F_DATA varbinary(16) NULL)
CREATE TABLE T_SALE (F_NO bigint IDENTITY(1,1) NOT NULL PRIMARY KEY, F_GOODS int NOT NULL, F_AMOUNT decimal(18,2) NULL,
  F_NOTE nvarchar(max) NULL, F_STAMP timestamp)
CREATE INDEX IX_SALE_GOODS ON T_SALE (F_GOODS)
CREATE TABLE T_SYSTEM (F_ID varchar(50) NOT NULL PRIMARY KEY, F_VALUE nvarchar(200) NULL)
ALTER DATABASE CURRENT SET CHANGE_TRACKING = ON
ALTER TABLE T_GOODS ENABLE CHANGE_TRACKING
INSERT INTO T_GOODS (F_ID, F_NAME, F_CODE, F_PRICE, F_COST, F_QTY, F_RATE, F_FLAG, F_AT, F_DAY, F_DATA)
  VALUES (1, N'茶', 'A1', 12.5, 3.25, 10, 0.5, 1, '2024-01-02 03:04:05.123', '2024-01-02', 0x0A1B),
         (2, N'Coffee', 'B2', 0, NULL, NULL, NULL, 0, NULL, NULL, NULL)
INSERT INTO T_SALE (F_GOODS, F_AMOUNT, F_NOTE) VALUES (1, 12.50, N'first'), (2, -1, NULL)
INSERT INTO T_SYSTEM VALUES ('Version', N'2.2.1')
)";

class ShopdbScratch {
 public:
  ShopdbScratch() {
    // In memory where there is a tmpfs: SQLite syncs every commit, which on
    // a disk takes longer than the rest of an input.
    std::error_code noShm;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", noShm) ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string pattern = (base / "shopdb-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) abort();
    dir_ = pattern;
    auto [db, err] = shopdb::ShopDatabase::Open(Template());
    if (err || db->RunScript(kScratchSchema)) abort();
  }
  ~ShopdbScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ShopdbScratch(const ShopdbScratch&) = delete;
  ShopdbScratch& operator=(const ShopdbScratch&) = delete;

  // A fresh copy of the template; its path.
  std::string Fresh() const {
    const std::filesystem::path copy = dir_ / "shop.db";
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::filesystem::remove(copy.string() + suffix, ignored);
    }
    std::filesystem::copy_file(Template(), copy);
    return copy.string();
  }

 private:
  std::string Template() const { return (dir_ / "template.db").string(); }
  std::filesystem::path dir_;
};

}  // namespace tenvo::fuzz
