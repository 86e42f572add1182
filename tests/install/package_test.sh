#!/usr/bin/env bash
# The release tarball: made by cpack from this build, unpacked, run; the
# binary in it needs only the shared libraries a desktop Linux has, and the
# tarball carries tesk's licence and that of every library linked in. With
# TESK_WINDOWS_EXE set (as scripts/test does), the zip beside that tesk.exe is
# checked for its licences too.
#   package_test.sh <cpack> <build dir> <version> <simdjson static ON/OFF> <utf8proc static ON/OFF>
#                   <sanitizers ON/OFF> <libssh static ON/OFF> <source dir>
source "$(dirname "$0")/common.sh"
cpack=$1
build=$2
version=$3
static_simdjson=$4
static_utf8proc=$5
sanitized=$6
static_libssh=$7
source_dir=$8

# The licence files docs/third-party.md names for the components linked into
# the binary of one platform: the last column of the table under `heading`.
listed_licences() {
  awk -v heading="$1" '
    /^## / { inside = ($0 == "## " heading); next }
    inside && /^\|/ && !/^\|[- |]*$/ && !/^\| Component / {
      n = split($0, cell, "|"); text = cell[n - 1]; gsub(/[` ]/, "", text); print text
    }' "$source_dir/docs/third-party.md"
}

# check_licences <what> <doc dir> <heading> <component not linked in>...
check_licences() {
  local what=$1 docdir=$2 heading=$3 file
  shift 3
  local listed
  listed=$(listed_licences "$heading")
  [ -n "$listed" ] || fail "docs/third-party.md lists nothing under \"$heading\""
  if ! cmp -s "$source_dir/LICENSE" "$docdir/LICENSE"; then fail "$what does not carry tesk's LICENSE"; fi
  for file in $listed; do
    case " $* " in *" ${file#LICENSE.} "*) continue ;; esac
    # A Debian copyright file is only a notice; the text of the licence it
    # names must be there in full.
    if [ ! -s "$docdir/$file" ]; then
      fail "$what lacks $file, the licence of a component docs/third-party.md lists"
    elif grep -q '/usr/share/common-licenses/LGPL-2.1' "$docdir/$file" &&
         ! grep -q 'GNU LESSER GENERAL PUBLIC LICENSE' "$docdir/$file"; then
      fail "$what: $file refers to the LGPL-2.1 without its text"
    fi
  done
}

name=tesk-$version-linux-$(uname -m)
"$cpack" --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; finish; }
tarball=$scratch/out/$name.tar.gz
[ -f "$tarball" ] || { fail "no $name.tar.gz; cpack made: $(ls "$scratch/out")"; finish; }

# A checksum file beside the package, which sha256sum accepts.
expect_eq "SHA256SUMS names" "$name.tar.gz" "$(sed 's/^[0-9a-f]\{64\}  //' "$scratch/out/SHA256SUMS" 2>&1)"
(cd "$scratch/out" && sha256sum --quiet -c SHA256SUMS) >/dev/null 2>&1 || fail "sha256sum -c SHA256SUMS failed"

# One directory of the package's name, holding the installed tree.
tops=$(tar -tzf "$tarball" | cut -d/ -f1 | sort -u | paste -sd, -)
expect_eq "top directory of the tarball" "$name" "$tops"
listing=$(tar -tvzf "$tarball")
for f in bin/tesk bin/hosts.json share/man/man1/tesk.1 share/bash-completion/completions/tesk \
         share/zsh/site-functions/_tesk share/fish/vendor_completions.d/tesk.fish; do
  grep -q " $name/$f\$" <<<"$listing" || fail "$f is not in the tarball"
done
grep -q "^-rw------- .* $name/bin/hosts.json\$" <<<"$listing" || fail "hosts.json is not owner-only in the tarball"

mkdir -p "$scratch/unpacked" "$scratch/home" "$scratch/elsewhere"
tar -xzf "$tarball" -C "$scratch/unpacked"
root=$scratch/unpacked/$name
expect_eq "unpacked registry" "{}" "$(cat "$root/bin/hosts.json")"
expect_eq "unpacked registry's mode" 600 "$(mode_of "$root/bin/hosts.json")"
cd "$scratch/elsewhere"
expect_eq "--version" "tesk version $version" "$(run_clean "$root/bin/tesk" --version 2>&1)"
out=$(run_clean "$root/bin/tesk" remote list 2>&1) || fail "remote list ended with $?: $out"
expect_eq "remote list" "" "$out"

not_linked=()
[ "$static_libssh" = ON ] || not_linked+=(libssh)
[ "$static_simdjson" = ON ] || not_linked+=(simdjson)
[ "$static_utf8proc" = ON ] || not_linked+=(utf8proc)
check_licences "the tarball" "$root/share/doc/tesk" "Linked into tesk on Linux" "${not_linked[@]}"

if [ -n "${TESK_WINDOWS_EXE:-}" ]; then
  zip=$(dirname "$TESK_WINDOWS_EXE")/tesk-windows-x86_64.zip
  if [ -f "$zip" ]; then
    mkdir -p "$scratch/zip"
    (cd "$scratch/zip" && python3 -m zipfile -e "$zip" .)
    check_licences "the zip" "$scratch/zip/tesk-windows-x86_64/share/doc/tesk" "Linked into tesk.exe on Windows"
  else
    fail "TESK_WINDOWS_EXE is set but there is no $zip"
  fi
fi

# What the binary asks the dynamic linker for.
needed=$(readelf -d "$root/bin/tesk" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || fail "readelf found no NEEDED entries"
for lib in $needed; do
  case $lib in
  libsecret-1.so.* | libglib-2.0.so.* | libgobject-2.0.so.* | libgio-2.0.so.* | \
  libcrypto.so.* | libz.so.* | libstdc++.so.* | libgcc_s.so.* | libm.so.* | libc.so.* | ld-linux-*) ;;
  libasan.so.* | libubsan.so.*) [ "$sanitized" = ON ] || fail "a release binary needs $lib" ;;
  libsimdjson.so.*) [ "$static_simdjson" = ON ] && fail "simdjson is linked as a shared library" ;;
  libutf8proc.so.*) [ "$static_utf8proc" = ON ] && fail "utf8proc is linked as a shared library" ;;
  *) fail "the binary needs $lib, which the README does not list" ;;
  esac
done

finish
