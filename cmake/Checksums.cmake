# Run by CPack after it made the packages (CPACK_POST_BUILD_SCRIPTS): writes
# SHA256SUMS beside them, in the format `sha256sum -c` reads. Lines of other
# packages already there (the source package, made by a second cpack run) are
# kept while their files exist; those of the packages just made are replaced.
# CPack runs this before it copies the packages from its staging directory,
# where CPACK_PACKAGE_FILES are, to CPACK_PACKAGE_DIRECTORY.
set(dir "${CPACK_PACKAGE_DIRECTORY}")
set(sums "${dir}/SHA256SUMS")

set(made "")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  list(APPEND made "${name}")
endforeach()

set(lines "")
if(EXISTS "${sums}")
  file(STRINGS "${sums}" old)
  foreach(line IN LISTS old)
    string(REGEX REPLACE "^[0-9a-f]+  " "" name "${line}")
    if(NOT name IN_LIST made AND EXISTS "${dir}/${name}")
      list(APPEND lines "${line}")
    endif()
  endforeach()
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  file(SHA256 "${package}" hash)
  list(APPEND lines "${hash}  ${name}")
endforeach()
list(SORT lines)
list(JOIN lines "\n" text)
file(WRITE "${sums}" "${text}\n")
