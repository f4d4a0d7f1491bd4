# The service binary on Windows is linked for the GUI subsystem, so that no
# console window opens beside the point-of-sale program, and keeps main() as
# its entry point (MSVC would otherwise look for WinMain; mingw's start-up
# code calls main either way).
#
# Every thread of the process gets the stack the executable's header reserves:
# Windows linkers reserve 1 or 2 MB, where Linux gives 8 MB. The standard
# library's regular expressions recurse once per character matched, and the
# local HTTP service matches request headers of several kilobytes with them
# (a Range header): 1 MB runs out, which ends the whole process on Windows.
set(TENVO_WINDOWS_STACK_BYTES 8388608)
function(tenvo_service_executable target)
  if(WIN32)
    set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
    if(MSVC)
      target_link_options(${target} PRIVATE /ENTRY:mainCRTStartup /STACK:${TENVO_WINDOWS_STACK_BYTES})
    else()
      target_link_options(${target} PRIVATE -Wl,--stack,${TENVO_WINDOWS_STACK_BYTES})
    endif()
  endif()
endfunction()
