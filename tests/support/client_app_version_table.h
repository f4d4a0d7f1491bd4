// The shop database's client_app_version table, for tests and fixtures: the
// client reads and writes it but never creates it, so whoever sets up a shop
// database creates it with this statement.
#pragma once

namespace tenvo::testing {

inline constexpr const char* kClientAppVersionTableSql =
    "CREATE TABLE client_app_version (uid nvarchar(64) NOT NULL PRIMARY KEY, "
    "client_uid nvarchar(64) NULL, kind nvarchar(64) NULL, update_ver nvarchar(64) NULL, "
    "update_url nvarchar(512) NULL, update_date datetime NULL, check_sum nvarchar(128) NULL, "
    "update_message nvarchar(max) NULL)";

}  // namespace tenvo::testing
