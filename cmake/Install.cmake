# What `cmake --install` puts under the prefix, and the tarball CPack makes of
# the same tree.
# On Windows the program and its registry sit at the top of the tree: one
# folder to unpack and put on PATH.
if(WIN32)
  set(CMAKE_INSTALL_BINDIR "." CACHE PATH "")
endif()
include(GNUInstallDirs)

install(TARGETS tesk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

include(${CMAKE_CURRENT_LIST_DIR}/InstallRegistry.cmake)
tesk_install_registry("${CMAKE_INSTALL_BINDIR}")

if(UNIX)
  install(FILES docs/tesk.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES completions/tesk.bash DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
          RENAME tesk)
  install(FILES completions/_tesk DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/site-functions)
  install(FILES completions/tesk.fish DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d)
endif()

# tesk's own licence, and the licence of every library linked into the
# binary, as LICENSE.<component> beside it; docs/third-party.md lists them.
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# tesk_install_licence(<component> <file>...): the files one after the other.
# A Debian copyright file names the common licences by their path on a Debian
# system, which the receiver may not have, so their texts follow it.
function(tesk_install_licence component)
  set(text "")
  foreach(file IN LISTS ARGN)
    if(NOT EXISTS "${file}")
      message(WARNING "${file} is missing, so the package lacks the licence of ${component}: run scripts/deps")
      return()
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    file(READ "${file}" part)
    string(APPEND text "${part}")
    string(REGEX MATCHALL "/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9+]" refs "${part}")
    list(REMOVE_DUPLICATES refs)
    foreach(ref IN LISTS refs)
      if(EXISTS "${ref}")
        file(READ "${ref}" common)
        string(APPEND text "\n\n---- ${ref} ----\n\n${common}")
      endif()
    endforeach()
  endforeach()
  set(out "${CMAKE_BINARY_DIR}/licences/LICENSE.${component}")
  # Rewritten only when it changed, so that a reconfigure rebuilds nothing.
  set(before "")
  if(EXISTS "${out}")
    file(READ "${out}" before)
  endif()
  if(NOT before STREQUAL text)
    file(WRITE "${out}" "${text}")
  endif()
  install(FILES "${out}" DESTINATION ${CMAKE_INSTALL_DOCDIR})
endfunction()

if(TESK_STATIC_SIMDJSON)
  tesk_install_licence(simdjson "${TESK_SIMDJSON_SOURCE_DIR}/LICENSE")
endif()
if(TESK_STATIC_UTF8PROC)
  tesk_install_licence(utf8proc /usr/share/doc/libutf8proc-dev/copyright)
endif()
if(WIN32)
  # scripts/deps keeps the texts of what it builds beside the archives; the
  # cross toolchain's runtime and zlib come from Debian's -mingw-w64 packages.
  tesk_install_licence(libssh "${TESK_MINGW_PREFIX}/LICENSE.libssh")
  tesk_install_licence(openssl "${TESK_MINGW_PREFIX}/LICENSE.openssl")
  tesk_install_licence(zlib /usr/share/doc/libz-mingw-w64-dev/copyright)
  tesk_install_licence(mingw-w64 /usr/share/doc/mingw-w64-x86-64-dev/copyright)
  tesk_install_licence(gcc-runtime /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright)
elseif(TESK_STATIC_LIBSSH)
  tesk_install_licence(libssh "${TESK_LIBSSH_PREFIX}/LICENSE")
endif()

# The installed files, for the uninstall target, in a manifest of their own:
# CPack installs into its staging directory and rewrites install_manifest.txt
# with those paths. The last rule, so every file is listed.
set(TESK_UNINSTALL_MANIFEST "${CMAKE_BINARY_DIR}/uninstall_manifest.txt")
install(CODE "
  if(NOT CMAKE_INSTALL_PREFIX MATCHES \"/_CPack_Packages/\")
    list(JOIN CMAKE_INSTALL_MANIFEST_FILES \"\\n\" files)
    file(WRITE \"${TESK_UNINSTALL_MANIFEST}\" \"\${files}\\n\")
  endif()")
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${TESK_UNINSTALL_MANIFEST} -P ${CMAKE_CURRENT_LIST_DIR}/Uninstall.cmake
  COMMENT "Removing what cmake --install put in place, the registry hosts.json excepted"
  VERBATIM)

# tesk-<version>-<system>-<processor>.tar.gz: one directory of that name
# holding the installed tree.
string(TOLOWER "${CMAKE_SYSTEM_NAME}" tesk_system)
set(CPACK_PACKAGE_NAME tesk)
set(CPACK_PACKAGE_VENDOR "tesk developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "connect to remote lumo servers")
set(CPACK_PACKAGE_FILE_NAME "tesk-${PROJECT_VERSION}-${tesk_system}-${CMAKE_SYSTEM_PROCESSOR}")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "tesk-windows-${CMAKE_SYSTEM_PROCESSOR}")
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_STRIP_FILES ON)
# SHA256SUMS beside the packages.
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/Checksums.cmake")
# tesk-<version>-source.tar.gz (cpack --config CPackSourceConfig.cmake): the
# source tree without builds, the fetched libraries under
# .deps/ or the demo's sandbox.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME "tesk-${PROJECT_VERSION}-source")
# CPack writes these into its config file, which is read again: each
# backslash of a pattern is written twice here to arrive once there.
string(REPLACE "." "\\\\." tesk_source_re "${CMAKE_SOURCE_DIR}")
set(CPACK_SOURCE_IGNORE_FILES
  "^${tesk_source_re}/\\\\.git(/|$)" "^${tesk_source_re}/\\\\.deps(/|$)" "^${tesk_source_re}/\\\\.sandbox(/|$)"
  "^${tesk_source_re}/build[^/]*(/|$)" "/__pycache__/" "\\\\.swp$")
include(CPack)
