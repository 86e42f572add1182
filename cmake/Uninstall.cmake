# cmake --build <build dir> --target uninstall: removes the files of the last
# `cmake --install` from this build directory, as listed in the manifest that
# install keeps apart from CPack's (whose own runs rewrite
# install_manifest.txt with their staging paths). The registry is not among
# them: it holds the user's remotes.
#   cmake -DMANIFEST=<file> -P Uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "Nothing to uninstall: ${MANIFEST} is missing (no cmake --install from this build)")
endif()
file(STRINGS "${MANIFEST}" files)
foreach(file IN LISTS files)
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing: ${file}")
    file(REMOVE "${file}")
  endif()
endforeach()
file(REMOVE "${MANIFEST}")
