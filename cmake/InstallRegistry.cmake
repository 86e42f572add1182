# tesk reads its registry from beside its own executable and refuses to start
# without one, so a fresh install gets an empty registry. One that is there
# already holds the user's remotes and accepted host keys: it is left exactly
# as it is, and so is a symbolic link in its place, dangling or not. The code
# runs at install time, when the prefix is known; the bin directory is filled
# in now. An absolute bin directory is where install(TARGETS) puts the
# program too, so the registry goes there, not under the prefix.
function(tesk_install_registry bindir)
  set(tesk_bindir "${bindir}")
  string(CONFIGURE [[
    set(bindir "@tesk_bindir@")
    if(IS_ABSOLUTE "${bindir}")
      set(hosts "$ENV{DESTDIR}${bindir}/hosts.json")
    else()
      set(hosts "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${bindir}/hosts.json")
    endif()
    if(EXISTS "${hosts}" OR IS_SYMLINK "${hosts}")
      message(STATUS "Keeping: ${hosts}")
    else()
      message(STATUS "Creating: ${hosts}")
      file(WRITE "${hosts}" "{}")
      file(CHMOD "${hosts}" PERMISSIONS OWNER_READ OWNER_WRITE)
    endif()
  ]] tesk_hosts_code @ONLY)
  install(CODE "${tesk_hosts_code}")
endfunction()
