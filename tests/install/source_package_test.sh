#!/usr/bin/env bash
# The source package: made by cpack beside the binary package, listed in the
# same SHA256SUMS, holding the source without builds or fetched libraries;
# the README's install commands, run in it, build and install tesk.
#   source_package_test.sh <cpack> <cmake> <build dir> <version> <source dir>
source "$(dirname "$0")/common.sh"
cpack=$1
cmake=$2
build=$3
version=$4
source_dir=$5

name=tesk-$version-source
out=$scratch/out
for config in CPackConfig.cmake CPackSourceConfig.cmake; do
  "$cpack" --config "$build/$config" -B "$out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack --config $config failed"; finish; }
done
tarball=$out/$name.tar.gz
[ -f "$tarball" ] || { fail "no $name.tar.gz; cpack made: $(ls "$out")"; finish; }
expect_eq "SHA256SUMS names" "$(printf '%s\n' "$name.tar.gz" "tesk-$version-linux-$(uname -m).tar.gz" | LC_ALL=C sort | paste -sd, -)" \
  "$(sed 's/^[0-9a-f]\{64\}  //' "$out/SHA256SUMS" | LC_ALL=C sort | paste -sd, -)"
(cd "$out" && sha256sum --quiet -c SHA256SUMS) >/dev/null 2>&1 || fail "sha256sum -c SHA256SUMS failed"

listing=$(tar -tzf "$tarball")
expect_eq "top directory of the source package" "$name" "$(cut -d/ -f1 <<<"$listing" | sort -u | paste -sd, -)"
for f in CMakeLists.txt LICENSE README.md docs/third-party.md scripts/deps src/main.cpp; do
  grep -qx "$name/$f" <<<"$listing" || fail "$f is not in the source package"
done
grep -E "^$name/(\.git|\.deps|build[^/]*)(/|\$)" <<<"$listing" >/dev/null &&
  fail "the source package holds a build, .deps or .git: $(grep -E "^$name/(\.git|\.deps|build)" <<<"$listing" | head -3)"

# The README's "Installing" commands as written, run in the unpacked source
# by a user without privileges (nobody, when the test runs as root) into a
# fresh home; .deps/ holds copies of what scripts/deps built here for Linux,
# so that it finds everything in place and needs no root. Copies, not a link:
# the user may not be able to reach this checkout (a clone in a private
# directory).
tar -xzf "$tarball" -C "$scratch"
tree=$scratch/$name
for dep in libssh simdjson; do
  if [ -d "$source_dir/.deps/$dep" ]; then
    mkdir -p "$tree/.deps"
    cp -a "$source_dir/.deps/$dep" "$tree/.deps/"
  fi
done
commands=$(awk '/^### Installing/ { inside = 1; next }
                inside && /^```sh/ { block = 1; next }
                block && /^```/ { exit }
                block { print }' "$tree/README.md")
grep -q '^scripts/deps' <<<"$commands" || fail "the README's Installing section does not start with scripts/deps"
home=$scratch/home
mkdir -p "$home"
as_user=()
if [ "$(id -u)" = 0 ]; then
  chmod 755 "$scratch"
  chown -R nobody:nogroup "$home" "$tree"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
(cd "$tree" && env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" "${as_user[@]}" \
   bash -euo pipefail -c "$commands") >"$scratch/build.log" 2>&1 ||
  { tail -30 "$scratch/build.log" >&2; fail "the README's Installing commands failed"; finish; }
grep -q 'warning:' "$scratch/build.log" && fail "the release build warned: $(grep -m3 'warning:' "$scratch/build.log")"
expect_eq "installed registry" "{}" "$(cat "$home/.local/bin/hosts.json" 2>&1)"
expect_eq "--version of the installed tesk" "tesk version $version" \
  "$(run_clean env HOME="$home" "$home/.local/bin/tesk" --version 2>&1)"

finish
