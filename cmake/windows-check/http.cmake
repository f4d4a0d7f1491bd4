# The local HTTP service for Windows (cpp-httplib over Winsock) and its tests.
#
# Debian has no mingw build of cpp-httplib: scripts/windows-sources fetches
# Debian's source package of the version the Linux build uses, checks it and
# applies Debian's patches, and prints the folder that holds the single header
# httplib.h; scripts/test-windows passes that folder as TENVO_HTTPLIB_DIR.
# Plain HTTP only (no CPPHTTPLIB_OPENSSL_SUPPORT), so Winsock is all it needs.
#
# The status page ("/status") is left out: it reads the jobs' records, which
# need protobuf. HttpService::RegisterStatus is defined with the page.
set(TENVO_HTTPLIB_DIR "" CACHE PATH "Folder holding cpp-httplib's httplib.h (scripts/windows-sources prints it)")

if(NOT EXISTS "${TENVO_HTTPLIB_DIR}/httplib.h")
  message(WARNING "TENVO_HTTPLIB_DIR does not hold httplib.h: the local HTTP service is left out. "
                  "Run scripts/windows-sources <build dir> and pass the folder it prints.")
  return()
endif()

add_library(tenvo_http STATIC
  ${TENVO_SRC}/app/http_server.cpp
  ${TENVO_SRC}/app/http_service.cpp
)
target_include_directories(tenvo_http SYSTEM PUBLIC ${TENVO_HTTPLIB_DIR})
target_link_libraries(tenvo_http PUBLIC tenvo_util tenvo_platform ws2_32)

tenvo_windows_test(http_service_test app/http_service_test.cpp tenvo_http)
