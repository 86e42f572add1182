#!/usr/bin/env bash
# The source package: made by cpack beside the binary package, listed in the
# same SHA256SUMS, holding the source without builds or fetched libraries, and
# building tesk with the README's commands once .deps/ is in place.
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

# Configure and build as the README says, with the libraries scripts/deps
# would put in place.
tar -xzf "$tarball" -C "$scratch"
tree=$scratch/$name
[ -d "$source_dir/.deps" ] && ln -s "$source_dir/.deps" "$tree/.deps"
(cd "$tree" &&
  "$cmake" -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release &&
  "$cmake" --build build-release) >"$scratch/build.log" 2>&1 ||
  { tail -30 "$scratch/build.log" >&2; fail "the source package does not build"; finish; }
grep -q 'warning:' "$scratch/build.log" && fail "the release build warned: $(grep -m3 'warning:' "$scratch/build.log")"
printf '{}' > "$tree/build-release/hosts.json"
expect_eq "--version of the rebuilt tesk" "tesk version $version" \
  "$(run_clean "$tree/build-release/tesk" --version 2>&1)"

finish
