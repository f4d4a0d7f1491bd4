// The shop's bill, reception and bookkeeping tables for tests of the models
// and jobs that read them, with the registry rows of the document child
// tables. The bill and reception tables have the columns of syncserver-sim's
// central copy (tools/syncserver/fixtures/central_schema.sql), so that what
// a shop sends runs there; the child tables below them are not in that
// schema and kExtraChildTables creates them on either side.
#pragma once

namespace tenvo::testing {

// No foreign key is declared, so this script runs before or after the one that creates the parent
// tables, and a test may insert child rows whose parent is absent. The registry rows for these
// three tables are not here: kDocumentTables inserts them, so a database given only that script
// has registry rows naming tables it lacks.
inline constexpr const char* kExtraChildTables = R"(
CREATE TABLE T_CONSUMEPACKAGE (F_ID varchar(30) NOT NULL PRIMARY KEY, F_CONSUMEID nvarchar(30) NULL,
  F_NAME nvarchar(50) NULL);
CREATE TABLE T_WORKERBONUS (F_ID varchar(30) NOT NULL PRIMARY KEY, F_CONSUMEWORKERID varchar(30) NULL,
  F_AMOUNT money NULL);
CREATE TABLE T_RECEIVEROOM (F_ID varchar(30) NOT NULL PRIMARY KEY, f_receiveid varchar(30) NULL,
  F_ROOMID varchar(20) NULL);
)";

// T_SYN_BASETABLE must exist before this runs, because the last statement inserts into it. Rows
// link by column value alone: a T_CONSUMEWORKER row leads through F_RECEIVEID to T_RECEIVE, and
// from there through F_CHECKOUTID to T_CHECKOUT. Only T_CHECKOUTPAYMENT.F_CHECKOUTID and
// T_CONSUME.F_RECEIVEID refuse NULL. In the registry, the two parents have F_ISGO 0 and no
// F_FKColName, while child rows have 4 and name their link column. 'F_CheckOutID' differs in case
// from the column T_CREDIT declares, so an exact string comparison of the two fails. T_NOTPARENTED
// is registered but not created by these scripts.
inline constexpr const char* kDocumentTables = R"(
CREATE TABLE T_CHECKOUT (F_ID varchar(30) NOT NULL PRIMARY KEY, F_SHOPID varchar(20) NULL,
  F_CLIENTID varchar(30) NULL, F_DATETIME datetime NULL, F_INTEGRAL real NULL, F_ISCHECKED int NULL);
CREATE TABLE T_CHECKOUTPAYMENT (F_ID varchar(30) NOT NULL PRIMARY KEY, F_CHECKOUTID varchar(30) NOT NULL,
  F_CLIENTID varchar(30) NULL, F_TYPE nvarchar(20) NULL, F_GATHERING money NULL);
CREATE TABLE T_CREDIT (F_ID varchar(30) NOT NULL PRIMARY KEY, F_CHECKOUTID varchar(30) NULL,
  F_CLIENTID varchar(30) NULL, F_TYPE nvarchar(20) NULL, F_CREDITMONEY money NULL, F_CREDITDATE datetime NULL);
CREATE TABLE T_RECEIVE (F_ID varchar(30) NOT NULL PRIMARY KEY, F_SHOPID varchar(20) NULL,
  F_CHECKOUTID varchar(30) NULL, F_PRIORCHECKOUTID varchar(30) NULL, F_DATETIME datetime NULL);
CREATE TABLE T_CONSUME (F_ID varchar(30) NOT NULL PRIMARY KEY, F_RECEIVEID varchar(30) NOT NULL,
  F_GOODSID varchar(20) NULL, F_QTY decimal(18, 3) NULL);
CREATE TABLE T_CONSUMEWORKER (F_ID varchar(30) NOT NULL PRIMARY KEY, F_CONSUMEID varchar(30) NULL,
  F_RECEIVEID varchar(30) NULL, F_WORKERID int NULL);
INSERT INTO T_SYN_BASETABLE (F_TABLENAME, F_PRIORITY, SYS_CHANGE_VERSION, Key_Col_Name, Key_Col_Type, F_ISGO,
  F_FKColName) VALUES
  ('T_CHECKOUT', 0, 0, 'F_ID', 'string', 0, NULL),
  ('T_RECEIVE', 0, -1, 'F_ID', 'string', 0, NULL),
  ('T_CHECKOUTPAYMENT', 60, 0, 'F_ID', 'string', 4, 'F_CHECKOUTID'),
  ('T_CREDIT', 50, 0, 'F_ID', 'string', 4, 'F_CheckOutID'),
  ('T_CONSUMEPACKAGE', 40, 0, 'F_ID', 'string', 4, 'F_CONSUMEID'),
  ('T_WORKERBONUS', 30, 0, 'F_ID', 'string', 4, 'F_CONSUMEWORKERID'),
  ('T_RECEIVEROOM', 20, 0, 'F_ID', 'string', 4, 'f_receiveid'),
  ('T_NOTPARENTED', 10, 0, 'F_ID', 'string', 4, 'F_ROOMID');
)";

// Creates empty tables and needs neither script above. F_ID of T_UPDATELOG is an identity counting
// from 1, so an ordinary insert leaves it out. T_AUTOID is keyed by F_ID and F_SHOPID together, so
// two shops can hold the same F_ID; T_WORKERQUEUEPARAMETER is keyed by F_KEY alone, so there two
// shops' rows need different keys.
inline constexpr const char* kBookkeepingTables = R"(
CREATE TABLE T_UPDATELOG (F_ID int IDENTITY(1,1) NOT NULL PRIMARY KEY, F_SHOPID varchar(20) NULL,
  F_TABLENAME varchar(50) NULL, F_KEYID varchar(50) NULL, F_OPERATION nvarchar(100) NULL,
  F_DATETIME datetime NULL, F_USERNAME nvarchar(50) NULL, F_TRANSMITGROUP varchar(50) NULL,
  F_REMARK nvarchar(200) NULL, F_RECEIVEID varchar(30) NULL, F_CHECKOUTID varchar(30) NULL,
  F_HANDBRANDID varchar(30) NULL, F_CONSUMEID varchar(30) NULL, F_CONSUMEWORKERID varchar(30) NULL,
  F_ROOMID varchar(20) NULL, F_WORKERID varchar(20) NULL, F_IsUpload int NULL,
  F_PLATFORMTYPE varchar(20) NULL, F_OLDROOMID varchar(20) NULL, F_OLDRECEIVEID varchar(30) NULL);
CREATE TABLE T_AUTOID (F_ID varchar(50) NOT NULL, F_TYPE int NULL, F_VALUE int NULL, F_FORMAT varchar(50) NULL,
  F_REMARK nvarchar(50) NULL, F_SHOPID varchar(20) NOT NULL, CONSTRAINT PK_T_AUTOID PRIMARY KEY (F_ID, F_SHOPID));
CREATE TABLE T_WORKERQUEUEPARAMETER (F_KEY varchar(80) NOT NULL PRIMARY KEY, F_ID varchar(50) NOT NULL,
  F_VALUE nvarchar(200) NULL, F_SHOPID varchar(20) NULL, F_REMARK nvarchar(200) NULL, F_ISHIDE varchar(10) NULL,
  F_TYPE varchar(20) NULL, F_VERSION varchar(20) NULL, F_ADDDATE datetime NULL);
)";

}  // namespace tenvo::testing
