// TRY ... CATCH and THROW: batches with the rows of their one result and the
// error they end with, shared by the in-process tests and those through
// shopdb-server.
#pragma once

#include <vector>

namespace tenvo::shopdb_cases {

inline constexpr const char* kTryCatchSetup = "CREATE TABLE T_K (F_ID int NOT NULL PRIMARY KEY)";

struct TryCatchCase {
  const char* batch;
  const char* rows;  // RowsText of the batch's one result set, "" for none
  int error;         // the error the batch ends with, 0 for none
};

inline const std::vector<TryCatchCase>& TryCatchCases() {
  static const std::vector<TryCatchCase> kCases = {
      // A run-time error in TRY goes to CATCH, which the ERROR_ functions tell.
      {"BEGIN TRY SELECT CAST('x' AS int) END TRY BEGIN CATCH "
       "SELECT ERROR_NUMBER(), ERROR_SEVERITY(), ERROR_STATE(), ERROR_MESSAGE() END CATCH",
       "245|16|1|Conversion failed when converting the varchar value 'x' to data type int.", 0},
      {"BEGIN TRY\n  DECLARE @a int = 1;\n  SET @a = @a / 0;\nEND TRY\nBEGIN CATCH\n"
       "  SELECT ERROR_NUMBER(), ERROR_LINE()\nEND CATCH",
       "8134|3", 0},
      // The rest of the TRY block is skipped; without an error CATCH is.
      {"DECLARE @s varchar(9) = 'a'; BEGIN TRY SET @s = @s + 'b'; SET @s = CAST('x' AS int); SET @s = @s + 'c' "
       "END TRY BEGIN CATCH SET @s = @s + 'd' END CATCH SELECT @s",
       "abd", 0},
      {"BEGIN TRY SELECT 'fine' END TRY BEGIN CATCH SELECT 'caught' END CATCH", "fine", 0},
      // Errors that end only their statement and RAISERROR are caught too.
      {"DELETE FROM T_K; BEGIN TRY INSERT INTO T_K VALUES (1); INSERT INTO T_K VALUES (1) END TRY "
       "BEGIN CATCH SELECT ERROR_NUMBER(), (SELECT count(*) FROM T_K) END CATCH",
       "2627|1", 0},
      {"BEGIN TRY RAISERROR('bad %d', 16, 4, 7) END TRY BEGIN CATCH "
       "SELECT ERROR_NUMBER(), ERROR_STATE(), ERROR_MESSAGE() END CATCH",
       "50000|4|bad 7", 0},
      // An upgrade script's pattern: undo the transaction in CATCH.
      {"DELETE FROM T_K; BEGIN TRY BEGIN TRAN; INSERT INTO T_K VALUES (1); INSERT INTO T_K VALUES (1); COMMIT "
       "END TRY BEGIN CATCH IF @@TRANCOUNT > 0 ROLLBACK; "
       "SELECT ERROR_NUMBER(), @@TRANCOUNT, (SELECT count(*) FROM T_K) END CATCH",
       "2627|0|0", 0},
      // THROW: severity 16, the batch ends unless a TRY block catches it;
      // alone in CATCH it raises the caught error again.
      {"BEGIN TRY THROW 50001, 'custom', 3 END TRY BEGIN CATCH "
       "SELECT ERROR_NUMBER(), ERROR_SEVERITY(), ERROR_STATE(), ERROR_MESSAGE() END CATCH",
       "50001|16|3|custom", 0},
      {"THROW 50001, 'custom', 3; SELECT 'after'", "", 50001},
      {"BEGIN TRY SET NOCOUNT ON; DECLARE @z int = 1 / 0 END TRY BEGIN CATCH THROW END CATCH SELECT 'after'", "", 8134},
      {"BEGIN TRY BEGIN TRY THROW 50002, 'inner', 1 END TRY BEGIN CATCH THROW 50003, 'again', 2 END CATCH END TRY "
       "BEGIN CATCH SELECT ERROR_NUMBER(), ERROR_MESSAGE() END CATCH",
       "50003|again", 0},
      {"THROW 1, 'low', 1", "", 35100},
      // Compile errors are not caught; nothing of the batch runs.
      {"BEGIN TRY SELECT @nope END TRY BEGIN CATCH SELECT 'caught' END CATCH", "", 137},
      {"SELECT 'before'; THROW", "", 10704},
      {"BEGIN TRY SELECT 1 END TRY SELECT 2", "", 102},
      // Outside CATCH the ERROR_ functions are NULL.
      {"SELECT ERROR_NUMBER(), ERROR_MESSAGE()", "NULL|NULL", 0},
  };
  return kCases;
}

}  // namespace tenvo::shopdb_cases
