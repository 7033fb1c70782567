# Cross-building korvel for 64-bit Windows with Debian's mingw-w64 (posix
# thread model: GCC 12's std::thread and std::mutex need it). The libraries
# with no Debian mingw build come from KORVEL_WINDOWS_DEPS, a prefix that
# scripts/build-windows-deps.sh fills.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT KORVEL_WINDOWS_DEPS)
  if(DEFINED ENV{KORVEL_WINDOWS_DEPS})
    set(KORVEL_WINDOWS_DEPS "$ENV{KORVEL_WINDOWS_DEPS}")
  else()
    set(KORVEL_WINDOWS_DEPS "$ENV{HOME}/.cache/korvel/windows-deps")
  endif()
endif()
set(KORVEL_WINDOWS_DEPS "${KORVEL_WINDOWS_DEPS}" CACHE PATH "Prefix of the Windows builds of korvel's libraries")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${KORVEL_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and test discovery run the .exe files through Wine, in a prefix of
# the build's own (scripts/wine-run.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh")
