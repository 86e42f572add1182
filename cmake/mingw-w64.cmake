# Cross-building for 64-bit Windows with Debian's mingw-w64, the variant with
# POSIX threads (std::thread and std::mutex need it). Programs built here run
# under Wine, which CTest uses to run the test executables.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TESK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TESK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TESK_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TESK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(TESK_WINE NAMES wine wine64)
if(TESK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TESK_WINE})
endif()
