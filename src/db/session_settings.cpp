#include "db/session_settings.h"

#include "log/logger.h"

namespace tenvo::db {

SessionSettings::~SessionSettings() { (void)Restore(); }

Error SessionSettings::Set(std::string_view statement) {
  changed_ = true;
  return conn_.Exec(statement).err;
}

Error SessionSettings::Restore() {
  if (!changed_) return Error();
  changed_ = false;
  Error err = conn_.Exec(restore_).err;
  if (err) {
    // The next job would inherit this session's settings (a NOCOUNT that
    // hides the rows an update changed, a lock time-out it never asked for).
    conn_.Discard();
    log::Logger.error(std::string(kRestoreFailedText) + err.Text());
  }
  return err;
}

}  // namespace tenvo::db
