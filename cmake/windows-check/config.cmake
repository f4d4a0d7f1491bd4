# The configuration readers for Windows and their tests: the command-line
# switch, the settings and identity members of "./config.json", the credential
# cipher, "../System.ini" and the database module over Windows' own ODBC
# (odbc32, whose headers and import library come with mingw-w64).

# The settings and the identity only decode JSON: they belong with the
# curl-free utilities.
target_sources(tenvo_util PRIVATE
  ${TENVO_SRC}/util/settings.cpp
  ${TENVO_SRC}/util/identity.cpp
)

add_library(tenvo_flags STATIC ${TENVO_SRC}/app/flags.cpp)

add_library(tenvo_db STATIC
  ${TENVO_SRC}/db/config.cpp
  ${TENVO_SRC}/db/ini_file.cpp
  ${TENVO_SRC}/db/value.cpp
  ${TENVO_SRC}/db/column_type.cpp
  ${TENVO_SRC}/db/database.cpp
  ${TENVO_SRC}/db/pool.cpp
  ${TENVO_SRC}/db/session_settings.cpp
  ${TENVO_SRC}/db/odbc_types.cpp
  ${TENVO_SRC}/db/odbc_database.cpp
)
target_link_libraries(tenvo_db PUBLIC tenvo_util odbc32)

tenvo_windows_test(flags_test app/flags_test.cpp tenvo_flags)
# No OpenSSL for mingw here: the comparison with OpenSSL's DES runs on Linux
# only; the published vectors and the stored-form rules run here too.
tenvo_windows_test(lumar_des_test util/lumar_des_test.cpp tenvo_util)
target_compile_definitions(lumar_des_test PRIVATE TENVO_NO_OPENSSL_REFERENCE)
tenvo_windows_test(ini_file_test db/ini_file_test.cpp tenvo_db)
tenvo_windows_test(config_test db/config_test.cpp tenvo_db)
tenvo_windows_test(odbc_types_test db/odbc_types_test.cpp tenvo_db)
tenvo_windows_test(pool_test db/pool_test.cpp tenvo_db)

# Files opened for reading under Chinese names, and the system's error texts
# in UTF-8.
tenvo_windows_test(regular_file_windows_test platform/regular_file_windows_test.cpp tenvo_platform)

# The diagnostics and password redaction of the ODBC backend; opening a
# connection needs a driver and a server and is tested on Linux.
tenvo_windows_test(odbc_database_test db/odbc_database_test.cpp tenvo_db)
