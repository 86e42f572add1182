#!/usr/bin/env bash
# What the build itself promises: the libssh it accepts, and a build
# directory whose tesk starts.
#   build_test.sh <cmake> <source dir> <built tesk>
source "$(dirname "$0")/common.sh"
cmake=$1
source_dir=$2
tesk=$3

# The libssh versions that carry the client fixes of 2026, as the configure
# step reads them from a libssh header.
cat >"$scratch/check.cmake" <<CHECK
include("$source_dir/cmake/LibsshVersion.cmake")
# "none": a header that declares no version.
foreach(case IN ITEMS 0.10.6:FALSE 0.11.0:FALSE 0.11.4:FALSE 0.11.5:TRUE 0.11.12:TRUE 0.12.0:FALSE
                      0.12.1:FALSE 0.12.2:TRUE 0.12.10:TRUE 0.13.0:TRUE 1.0.0:TRUE none:FALSE)
  string(REPLACE ":" ";" parts "\${case}")
  list(GET parts 0 version)
  list(GET parts 1 want)
  if(version STREQUAL "none")
    set(version "")
  endif()
  set(dir "$scratch/v\${version}/include/libssh")
  file(MAKE_DIRECTORY "\${dir}")
  if(NOT version STREQUAL "")
    string(REPLACE "." ";" numbers "\${version}")
    list(GET numbers 0 major)
    list(GET numbers 1 minor)
    list(GET numbers 2 micro)
    file(WRITE "\${dir}/libssh_version.h"
         "#define LIBSSH_VERSION_MAJOR  \${major}\\n#define LIBSSH_VERSION_MINOR  \${minor}\\n#define LIBSSH_VERSION_MICRO  \${micro}\\n")
  endif()
  tesk_libssh_header_version("$scratch/v\${version}/include" read)
  if(NOT read STREQUAL version)
    message(SEND_ERROR "header of \${version} read as [\${read}]")
  endif()
  tesk_libssh_version_fixed("\${read}" fixed)
  if(NOT fixed STREQUAL want)
    message(SEND_ERROR "libssh [\${version}] taken as fixed: \${fixed}, wanted \${want}")
  endif()
endforeach()
CHECK
"$cmake" -P "$scratch/check.cmake" || fail "the libssh version table"

# A static libssh without the fixes ends the configure step with a line
# that says so, before anything is built.
old=$scratch/old-libssh
mkdir -p "$old/include/libssh" "$old/lib"
printf '#define LIBSSH_VERSION_MAJOR  0\n#define LIBSSH_VERSION_MINOR  11\n#define LIBSSH_VERSION_MICRO  4\n' \
  >"$old/include/libssh/libssh_version.h"
: >"$old/lib/libssh.a"
if out=$("$cmake" -S "$source_dir" -B "$scratch/configure" -G Ninja -DTESK_TESTS=OFF -DTESK_BENCH=OFF \
           -DTESK_LIBSSH_PREFIX="$old" 2>&1); then
  fail "configure accepted libssh 0.11.4"
fi
case $(printf '%s' "$out" | tr -s ' \n' '  ') in
*"libssh 0.11.4 (static, $old) lacks the client fixes of 2026: tesk needs libssh 0.11.5 or newer"*) ;;
*) fail "configure with libssh 0.11.4 said: ${out: -600}" ;;
esac

# The built program starts as it is: its build directory holds a registry.
out=$(run_clean "$tesk" remote list 2>&1) || fail "build's tesk remote list ended with $?: $out"
expect_eq "build's registry" "{}" "$(cat "$(dirname "$tesk")/hosts.json")"
expect_eq "build's registry mode" 600 "$(mode_of "$(dirname "$tesk")/hosts.json")"
# A registry there is the user's: the step after each link leaves it as it
# is, and a symbolic link in its place too.
printf '{"StoredHosts":{}}' >"$scratch/hosts.json"
"$cmake" -Dhosts="$scratch/hosts.json" -P "$source_dir/cmake/BuildRegistry.cmake"
expect_eq "registry kept" '{"StoredHosts":{}}' "$(cat "$scratch/hosts.json")"
ln -s "$scratch/nowhere.json" "$scratch/link.json"
"$cmake" -Dhosts="$scratch/link.json" -P "$source_dir/cmake/BuildRegistry.cmake"
[ -e "$scratch/nowhere.json" ] && fail "the registry step wrote through a dangling link"
finish
