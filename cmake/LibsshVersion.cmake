# Which libssh tesk may link. The client fixes of 2026 (the AES-GCM tag check
# of CVE-2026-59847, which matters because tesk prefers AES-GCM; the
# use-after-free on closed channels of CVE-2026-59850; the hang on a zero
# packet size of CVE-2026-59843) are in 0.11.5 and, in the 0.12 series, from
# 0.12.2 on. An older libssh is refused at configure time, wherever it comes
# from, rather than linked with a warning nobody reads.

# The version a libssh include directory declares, "" when it declares none.
function(tesk_libssh_header_version include_dir out)
  set(header "${include_dir}/libssh/libssh_version.h")
  set(version "")
  if(EXISTS "${header}")
    file(STRINGS "${header}" lines REGEX "^#define LIBSSH_VERSION_(MAJOR|MINOR|MICRO) +[0-9]+")
    foreach(part MAJOR MINOR MICRO)
      set(number "")
      foreach(line IN LISTS lines)
        if(line MATCHES "^#define LIBSSH_VERSION_${part} +([0-9]+)")
          set(number "${CMAKE_MATCH_1}")
        endif()
      endforeach()
      if(number STREQUAL "")
        set(version "")
        break()
      endif()
      if(version STREQUAL "")
        set(version "${number}")
      else()
        string(APPEND version ".${number}")
      endif()
    endforeach()
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

# TRUE when `version` carries the fixes above.
function(tesk_libssh_version_fixed version out)
  set(fixed FALSE)
  if(version MATCHES "^[0-9]+(\\.[0-9]+)*$")
    if(version VERSION_GREATER_EQUAL 0.12)
      if(version VERSION_GREATER_EQUAL 0.12.2)
        set(fixed TRUE)
      endif()
    elseif(version VERSION_GREATER_EQUAL 0.11.5)
      set(fixed TRUE)
    endif()
  endif()
  set(${out} ${fixed} PARENT_SCOPE)
endfunction()

# Ends the configure step unless `version` of the libssh found at `where`
# carries the fixes; otherwise says which libssh the build links.
function(tesk_require_libssh version where)
  tesk_libssh_version_fixed("${version}" fixed)
  if(NOT fixed)
    if(version STREQUAL "")
      set(version "of unknown version")
    endif()
    message(FATAL_ERROR "libssh ${version} (${where}) lacks the client fixes of 2026: tesk needs libssh "
                        "0.11.5 or newer in the 0.11 series, or 0.12.2 or newer. Run scripts/deps, which "
                        "builds one into .deps/.")
  endif()
  message(STATUS "tesk links libssh ${version} (${where})")
endfunction()
