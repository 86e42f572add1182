# Run after each link of tesk (cmake -P): the program refuses to start
# without a registry beside it, so a build directory gets an empty one, the
# text {} readable by its owner only, as an install does. One that is there
# holds the remotes of whoever works with this build and is never touched,
# nor is a symbolic link in its place.
if(NOT DEFINED hosts)
  message(FATAL_ERROR "BuildRegistry.cmake: pass -Dhosts=<path of hosts.json>")
endif()
if(NOT EXISTS "${hosts}" AND NOT IS_SYMLINK "${hosts}")
  # Written under another name and moved into place, so a second build
  # running at the same moment never sees a half-written file.
  set(partial "${hosts}.new")
  file(WRITE "${partial}" "{}")
  file(CHMOD "${partial}" PERMISSIONS OWNER_READ OWNER_WRITE)
  file(RENAME "${partial}" "${hosts}" RESULT moved NO_REPLACE)
  file(REMOVE "${partial}")
endif()
