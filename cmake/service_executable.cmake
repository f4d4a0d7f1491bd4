# The service binary on Windows is linked for the GUI subsystem, so that no
# console window opens beside the point-of-sale program, and keeps main() as
# its entry point (MSVC would otherwise look for WinMain; mingw's start-up
# code calls main either way).
function(tenvo_service_executable target)
  if(WIN32)
    set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
    if(MSVC)
      target_link_options(${target} PRIVATE /ENTRY:mainCRTStartup)
    endif()
  endif()
endfunction()
