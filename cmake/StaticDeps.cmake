# simdjson and utf8proc go into the binary itself, so that it runs on machines
# that have neither. Debian has libutf8proc.a; simdjson comes as its
# amalgamated source, which scripts/deps leaves under .deps/simdjson. Without
# them the shared libraries serve, and the binary needs those at run time.
#
# The Windows build has them static always: simdjson from the same source,
# utf8proc built by scripts/deps windows under .deps/mingw.
#
# Defines tesk::simdjson and tesk::utf8proc, and TESK_STATIC_SIMDJSON /
# TESK_STATIC_UTF8PROC telling which way each went.
option(TESK_STATIC_DEPS "Link simdjson and utf8proc statically when their static forms are present" ON)

set(TESK_SIMDJSON_SOURCE_DIR "${CMAKE_SOURCE_DIR}/.deps/simdjson")
set(TESK_STATIC_SIMDJSON OFF)
set(TESK_STATIC_UTF8PROC OFF)

if(TESK_STATIC_DEPS AND EXISTS "${TESK_SIMDJSON_SOURCE_DIR}/simdjson.cpp")
  add_library(tesk_simdjson STATIC "${TESK_SIMDJSON_SOURCE_DIR}/simdjson.cpp")
  target_include_directories(tesk_simdjson SYSTEM PUBLIC "${TESK_SIMDJSON_SOURCE_DIR}")
  # As the distribution's build has it: the parser may use a thread of its own.
  target_compile_definitions(tesk_simdjson PUBLIC SIMDJSON_THREADS_ENABLED=1)
  target_link_libraries(tesk_simdjson PUBLIC Threads::Threads)
  # Someone else's code: its warnings are not ours to fix, and -Werror must
  # not fail the build on them.
  target_compile_options(tesk_simdjson PRIVATE -w)
  add_library(tesk::simdjson ALIAS tesk_simdjson)
  set(TESK_STATIC_SIMDJSON ON)
elseif(WIN32)
  message(FATAL_ERROR "${TESK_SIMDJSON_SOURCE_DIR}/simdjson.cpp is missing: run scripts/build-windows")
else()
  pkg_check_modules(SIMDJSON REQUIRED IMPORTED_TARGET GLOBAL simdjson)
  add_library(tesk::simdjson ALIAS PkgConfig::SIMDJSON)
endif()

if(WIN32)
  set(archive "${TESK_MINGW_PREFIX}/lib/libutf8proc.a")
  if(NOT EXISTS "${archive}")
    message(FATAL_ERROR "${archive} is missing: run scripts/build-windows")
  endif()
  add_library(tesk_utf8proc STATIC IMPORTED GLOBAL)
  set_target_properties(tesk_utf8proc PROPERTIES
    IMPORTED_LOCATION "${archive}"
    INTERFACE_INCLUDE_DIRECTORIES "${TESK_MINGW_PREFIX}/include"
    INTERFACE_COMPILE_DEFINITIONS "UTF8PROC_STATIC")
  add_library(tesk::utf8proc ALIAS tesk_utf8proc)
  set(TESK_STATIC_UTF8PROC ON)
  message(STATUS "simdjson: ${TESK_STATIC_SIMDJSON} static; utf8proc: ${TESK_STATIC_UTF8PROC} static")
  return()
endif()

pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET GLOBAL libutf8proc)
find_library(TESK_UTF8PROC_ARCHIVE NAMES libutf8proc.a HINTS ${UTF8PROC_LIBRARY_DIRS})
if(TESK_STATIC_DEPS AND TESK_UTF8PROC_ARCHIVE)
  add_library(tesk_utf8proc STATIC IMPORTED GLOBAL)
  set_target_properties(tesk_utf8proc PROPERTIES
    IMPORTED_LOCATION "${TESK_UTF8PROC_ARCHIVE}"
    INTERFACE_INCLUDE_DIRECTORIES "${UTF8PROC_INCLUDE_DIRS}"
    INTERFACE_COMPILE_DEFINITIONS "UTF8PROC_STATIC")
  add_library(tesk::utf8proc ALIAS tesk_utf8proc)
  set(TESK_STATIC_UTF8PROC ON)
else()
  add_library(tesk::utf8proc ALIAS PkgConfig::UTF8PROC)
endif()

message(STATUS "simdjson: ${TESK_STATIC_SIMDJSON} static; utf8proc: ${TESK_STATIC_UTF8PROC} static")
