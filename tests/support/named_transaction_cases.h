// Named transactions and save points as SQL Server runs them, for the
// emulator's in-process and TDS tests alike. Each batch runs on a fresh
// connection against an empty T_N (F_ID int PRIMARY KEY); afterwards the
// same connection reads T_N's keys and @@TRANCOUNT.
#pragma once

namespace tenvo::testing {

struct NamedTransactionCase {
  const char* batch;
  int error;         // the batch's first error number, 0 for none
  const char* keys;  // T_N's keys as the connection then sees them, comma-separated
  int tranCount;
};

inline constexpr NamedTransactionCase kNamedTransactionCases[] = {
    // Only the outermost BEGIN's name counts; 6401 ends only its statement.
    {"BEGIN TRAN outer_tx INSERT INTO T_N VALUES (1) BEGIN TRAN inner_tx INSERT INTO T_N VALUES (2) "
     "ROLLBACK TRAN inner_tx",
     6401, "1,2", 2},
    {"BEGIN TRAN a INSERT INTO T_N VALUES (1) ROLLBACK TRANSACTION b INSERT INTO T_N VALUES (2) COMMIT", 6401, "1,2",
     0},
    // Names are case-sensitive.
    {"BEGIN TRANSACTION outer_tx INSERT INTO T_N VALUES (1) ROLLBACK TRANSACTION Outer_tx", 6401, "1", 1},
    {"BEGIN TRAN outer_tx INSERT INTO T_N VALUES (1) BEGIN TRAN INSERT INTO T_N VALUES (2) ROLLBACK TRAN outer_tx", 0,
     "", 0},
    {"BEGIN TRAN INSERT INTO T_N VALUES (1) SAVE TRAN sp INSERT INTO T_N VALUES (2) ROLLBACK TRAN sp COMMIT", 0, "1",
     0},
    // A rollback to a save point drops the later ones and keeps itself.
    {"BEGIN TRAN INSERT INTO T_N VALUES (1) SAVE TRANSACTION sp INSERT INTO T_N VALUES (2) SAVE TRAN later "
     "INSERT INTO T_N VALUES (3) ROLLBACK TRAN sp INSERT INTO T_N VALUES (4) ROLLBACK TRAN sp "
     "INSERT INTO T_N VALUES (5) ROLLBACK TRAN later",
     6401, "1,5", 1},
    // The latest of two save points of one name.
    {"BEGIN TRAN SAVE TRAN sp INSERT INTO T_N VALUES (1) SAVE TRAN sp INSERT INTO T_N VALUES (2) ROLLBACK TRAN sp", 0,
     "1", 1},
    {"SAVE TRAN sp", 628, "", 0},
    {"ROLLBACK TRAN outer_tx", 3903, "", 0},
    {"COMMIT TRAN", 3902, "", 0},
    {"BEGIN TRAN t INSERT INTO T_N VALUES (1) COMMIT TRAN t ROLLBACK", 3903, "1", 0},
};

}  // namespace tenvo::testing
