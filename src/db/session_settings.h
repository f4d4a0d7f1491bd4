// Session settings (SET NOCOUNT, XACT_ABORT, LOCK_TIMEOUT, the isolation
// level, DATEFORMAT, LANGUAGE) last as long as the connection's session, and
// the pool hands a connection to the next job as it came back. A job that
// changes one does it through a SessionSettings on the connection it holds:
// the restore statement runs when the job is done, and a connection whose
// restore fails is logged and closed instead of going back to the pool.
#pragma once

#include <string>
#include <string_view>

#include "db/database.h"
#include "util/error.h"

namespace tenvo::db {

// Logged, with the error's text appended, when a restore fails and the
// connection is closed.
inline constexpr const char* kRestoreFailedText = "恢复数据库会话设置失败，关闭该连接：";

class SessionSettings {
 public:
  // `restore` puts back what the Set statements change (e.g. "SET NOCOUNT
  // OFF"). conn must outlive the guard.
  SessionSettings(Connection& conn, std::string restore) : conn_(conn), restore_(std::move(restore)) {}
  // Restores, unless Restore ran already.
  ~SessionSettings();
  SessionSettings(const SessionSettings&) = delete;
  SessionSettings& operator=(const SessionSettings&) = delete;

  // Runs `statement` (SET statements) on the connection. From now on the
  // restore runs, also when this fails: the session's state is unknown then.
  Error Set(std::string_view statement);

  // Puts the settings back now (nothing to do when Set never ran). A restore
  // that fails discards the connection and logs it; its error is returned.
  // Call it before a transaction on the connection ends: the transaction
  // lets the connection go.
  Error Restore();

 private:
  Connection& conn_;
  std::string restore_;
  bool changed_ = false;
};

}  // namespace tenvo::db
