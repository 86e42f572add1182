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

# Code linked into the binary brings its licence along.
if(TESK_STATIC_SIMDJSON)
  install(FILES "${TESK_SIMDJSON_SOURCE_DIR}/LICENSE" DESTINATION ${CMAKE_INSTALL_DOCDIR}
          RENAME LICENSE.simdjson)
endif()
if(WIN32)
  install(FILES "${TESK_MINGW_PREFIX}/LICENSE.openssl" DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
if(TESK_STATIC_UTF8PROC AND EXISTS /usr/share/doc/libutf8proc-dev/copyright)
  install(FILES /usr/share/doc/libutf8proc-dev/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
          RENAME LICENSE.utf8proc)
endif()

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
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
