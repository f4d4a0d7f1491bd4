// shopdb: a stand-in for the shop's Microsoft SQL Server, for tests and
// demos. The data lives in a SQLite 3 file; a T-SQL shim translates the
// statements the service and its fixtures send (see translator.h for the
// rules) and answers with SQL Server's value kinds and error numbers.
//
// Opening and querying, in-process (the service's own db::Database seam):
//
//   auto [db, err] = tenvo::shopdb::ShopDatabase::Open("shop.db");
//   err = db->RunScriptFile("tools/shopdb/fixtures/shop_schema.sql");  // GO-separated batches
//   auto [rows, qerr] = db->Query("select F_VALUE from T_SYSTEM where F_ID = ?", {db::Str("Version")});
//
// Several ShopDatabase objects or Connections may open the same file; they
// see each other's committed data, and SQLite's locks decide who waits (up
// to Options::lockTimeoutMs, then error 1222).
//
// Readers and open transactions:
//
//   As on SQL Server by default (READ_COMMITTED_SNAPSHOT OFF), a statement
//   that reads or writes a table which another connection's open transaction
//   has written waits for that transaction to end, up to the session's lock
//   time-out (SET LOCK_TIMEOUT, Options::lockTimeoutMs; then error 1222), and
//   a write waits for a query whose rows a TDS client has not fetched yet
//   (Connection::HoldReadsWhileSending) until the reply's last packet is in
//   the socket: a moment for a client that fetches; for one slow to fetch a
//   reply larger than the sockets buffer, until it has taken all but that,
//   as SQL Server's writer waits while the server waits on its client
//   (ASYNC_NETWORK_IO). shopdb-server --send-buffer keeps the sockets' share
//   small. The emulator holds whole tables
//   where SQL Server locks rows, and only among the connections of one
//   process (a TDS endpoint's clients, in-process handles). After ALTER
//   DATABASE CURRENT SET READ_COMMITTED_SNAPSHOT ON, statements read the last
//   committed rows and never wait for another transaction's writes.
//
// One client connection (what a TDS endpoint drives):
//
//   auto [conn, err] = db->Connect();            // or Connection::Open(path)
//   BatchResult r = conn->Execute("SELECT ...; UPDATE ...", params);
//   // r.statements: per statement, a ResultSet (columns with declared
//   // SqlTypes, rows of db::Value) and rows affected, or the SqlError it
//   // failed with (number, severity, state and message); r.error: the
//   // batch's first error. As on SQL Server, a key or NOT NULL violation
//   // ends only its statement, a conversion or compile error the batch, and
//   // with SET XACT_ABORT ON any error ends the batch and rolls back.
//
// Change tracking:
//
//   ALTER DATABASE CURRENT SET CHANGE_TRACKING = ON and
//   ALTER TABLE t ENABLE CHANGE_TRACKING switch it on; the version read by
//   CHANGE_TRACKING_CURRENT_VERSION() (or db->ChangeTrackingVersion()) goes up
//   by one for every committed transaction that changes a tracked table, and
//   every row changed in that transaction carries that version.
//   The retention clean-up runs on the emulator's clock: db->AdvanceClock(
//   std::chrono::hours(49)) moves it (for every handle on the file) and runs
//   it, forgetting the changes committed longer ago than CHANGE_RETENTION and
//   raising CHANGE_TRACKING_MIN_VALID_VERSION of every tracked table to the
//   last of their versions (AUTO_CLEANUP = OFF stops it).
//   db->ForgetChanges("T_GOODS", v) forgets by version instead: changes up
//   to version v are forgotten and the table's minimum valid version becomes
//   v ("" forgets for every tracked table).
//
// Collation:
//
//   Options::collation (Chinese_PRC_CI_AS unless given) is fixed when the file
//   is created. As on SQL Server, char, varchar and text values, and literals
//   written without N, hold only what its code page holds (936, GBK, for
//   Chinese_PRC_CI_AS): any other character becomes '?', and their lengths
//   count the code page's bytes (varchar(4) takes N'中文'). nchar, nvarchar,
//   ntext, N'...' and text parameters keep any character. Text compares
//   case-insensitively. The TDS endpoint sends single-byte text in the code
//   page with the collation, as SQL Server does.
//
// Values come back with the kinds the ODBC backend gives: bit as bool,
// integers as int64, real/float as double, decimal/numeric/money as
// db::Decimal with exactly the column's scale ("12.5000" for money), text
// types as db::Text, date/time types as db::Date/Time/DateTime/DateTimeOffset
// (datetime keeps milliseconds, rounded to its 1/300 s ticks), binary types
// and uniqueidentifier as db::Bytes (a uniqueidentifier as its 36-character
// text). Exact decimals keep every digit (38 at most) in storage, arithmetic
// and aggregates; expressions are typed as SQL Server types them.
#pragma once

#include "shopdb/connection.h"
#include "shopdb/database.h"
#include "shopdb/script.h"
#include "shopdb/sql_error.h"
#include "shopdb/sql_type.h"
