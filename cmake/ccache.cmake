# Compiles through ccache when it is installed (TENVO_CCACHE=OFF to do without).
#
# The cache lives in one folder outside the checkout, shared by every build
# tree of every checkout on the machine: paths below the checkout are hashed
# relative to it (base_dir) and the build folder is not hashed, so a second
# clone of the same commit at another path, or CI's clone, is served from what
# an earlier build left. The settings travel with the compiler command, so a
# plain `cmake --build` or `ninja` uses the same cache as the scripts do.
#
# Include after project(); TENVO_CCACHE_BASE is the checkout's root.
option(TENVO_CCACHE "Compile through ccache when it is installed" ON)
find_program(TENVO_CCACHE_PROGRAM ccache)

# The folder: TENVO_CCACHE_DIR from the environment (the scripts set it,
# scripts/ccache-env) wins over what the tree was configured with.
if(DEFINED ENV{HOME})
  set(TENVO_CCACHE_DIR "$ENV{HOME}/.cache/tenvo-sync/ccache" CACHE PATH "The compiler cache's folder")
else()
  set(TENVO_CCACHE_DIR "/var/tmp/.cache/tenvo-sync/ccache" CACHE PATH "The compiler cache's folder")
endif()
if(DEFINED ENV{TENVO_CCACHE_DIR} AND NOT "$ENV{TENVO_CCACHE_DIR}" STREQUAL "")
  set(TENVO_CCACHE_DIR "$ENV{TENVO_CCACHE_DIR}" CACHE PATH "The compiler cache's folder" FORCE)
endif()
set(TENVO_CCACHE_MAXSIZE "4G" CACHE STRING "The compiler cache's size bound")

if(TENVO_CCACHE AND TENVO_CCACHE_PROGRAM)
  get_filename_component(_tenvo_ccache_base "${TENVO_CCACHE_BASE}" ABSOLUTE)
  set(_tenvo_launcher
    ${CMAKE_COMMAND} -E env
    "CCACHE_DIR=${TENVO_CCACHE_DIR}"
    "CCACHE_BASEDIR=${_tenvo_ccache_base}"
    CCACHE_NOHASHDIR=true
    "CCACHE_MAXSIZE=${TENVO_CCACHE_MAXSIZE}"
    # Precompiled headers: their defines and times do not decide a hit.
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${TENVO_CCACHE_PROGRAM})
  # The bound is also written to the cache's own ccache.conf, so that
  # `ccache -s` and a clean-up started outside the build know it.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "CCACHE_DIR=${TENVO_CCACHE_DIR}"
                          ${TENVO_CCACHE_PROGRAM} --max-size=${TENVO_CCACHE_MAXSIZE}
                  OUTPUT_QUIET ERROR_QUIET)
  set(CMAKE_C_COMPILER_LAUNCHER ${_tenvo_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_tenvo_launcher})
  message(STATUS "ccache: ${TENVO_CCACHE_PROGRAM}, cache in ${TENVO_CCACHE_DIR}")
endif()
