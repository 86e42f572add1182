#!/usr/bin/env bash
# cmake --install into a fresh prefix, the installed tesk run from elsewhere,
# the man page rendered by man, and a second install over an edited registry.
#   install_test.sh <cmake> <build dir> <cpack>
source "$(dirname "$0")/common.sh"
here=$(cd "$(dirname "$0")" && pwd)
cmake=$1
build=$2
cpack=$3

# The per-user prefix the README suggests, in a home of the test's own.
prefix=$scratch/home/.local
mkdir -p "$scratch/home" "$scratch/elsewhere"
"$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log"

for f in bin/tesk share/man/man1/tesk.1 share/bash-completion/completions/tesk \
         share/zsh/site-functions/_tesk share/fish/vendor_completions.d/tesk.fish; do
  expect_file "$prefix/$f"
done
[ -x "$prefix/bin/tesk" ] || fail "bin/tesk is not executable"
expect_eq "new registry" "{}" "$(cat "$prefix/bin/hosts.json")"
expect_eq "new registry's mode" 600 "$(mode_of "$prefix/bin/hosts.json")"

# From another directory, which holds a hosts.json that tesk would refuse:
# the registry beside the installed binary is the one read.
cd "$scratch/elsewhere"
printf '[]' > hosts.json
expect_eq "--version" "tesk version 2.1.0" "$(run_clean "$prefix/bin/tesk" --version 2>&1)"
out=$(run_clean "$prefix/bin/tesk" remote list 2>&1) || fail "remote list ended with $?: $out"
expect_eq "remote list of the new registry" "" "$out"

# The page renders, and neither man nor groff has anything to say about it.
page=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$prefix/share/man/man1/tesk.1" 2>"$scratch/man.err") ||
  fail "man -l failed"
[ -s "$scratch/man.err" ] && fail "man -l warned: $(cat "$scratch/man.err")"
case $page in
*"tesk - connect to remote lumo servers"*) ;;
*) fail "man -l rendered no NAME line: ${page:0:300}" ;;
esac

# With the prefix's bin on PATH, man, bash-completion and fish find what was
# installed without any setup.
expect_eq "man -w tesk" "$prefix/share/man/man1/tesk.1" \
  "$(run_clean env PATH="$prefix/bin:/usr/bin:/bin" man -w tesk 2>&1)"
if [ -f /usr/share/bash-completion/bash_completion ]; then
  expect_eq "bash-completion loads the installed completion" "complete -F _tesk tesk" \
    "$(run_clean env PATH="$prefix/bin:/usr/bin:/bin" bash --norc --noprofile -c \
       'source /usr/share/bash-completion/bash_completion; __load_completion tesk; complete -p tesk' 2>&1)"
else
  fail "bash-completion is not installed (scripts/deps installs it)"
fi
if command -v fish >/dev/null; then
  expect_eq "fish loads the installed completion" "add,edit,h,help,list,remove" \
    "$(run_clean env PATH="$prefix/bin:/usr/bin:/bin" fish -c 'complete -C"tesk remote "' 2>&1 | cut -f1 | sort | paste -sd, -)"
else
  fail "fish is not installed (scripts/deps installs it)"
fi

# The user's registry survives another install byte for byte, its mode too.
cat > "$prefix/bin/hosts.json" <<'JSON'
{
	"KnownHosts": null,
	"StoredAuth": {
		"prod": []
	},
	"StoredHosts": {
		"prod": {
			"Host": "prod.example.org:22",
			"User": "deploy",
			"Password": "kept in the file"
		}
	}
}
JSON
chmod 0640 "$prefix/bin/hosts.json"
before=$(sha256sum < "$prefix/bin/hosts.json")
"$cmake" --install "$build" --prefix "$prefix" >"$scratch/install2.log"
expect_eq "registry after a second install" "$before" "$(sha256sum < "$prefix/bin/hosts.json")"
expect_eq "registry's mode after a second install" 640 "$(mode_of "$prefix/bin/hosts.json")"
out=$(run_clean "$prefix/bin/tesk" remote list 2>&1) || fail "remote list ended with $?: $out"
case $out in
*prod.example.org:22*) ;;
*) fail "remote list after the second install does not show the edited registry: $out" ;;
esac

# A symbolic link in the registry's place stays a link, even a dangling one.
mkdir -p "$scratch/linked/bin"
ln -s "$scratch/nowhere/hosts.json" "$scratch/linked/bin/hosts.json"
"$cmake" --install "$build" --prefix "$scratch/linked" >/dev/null
expect_eq "registry link after install" "$scratch/nowhere/hosts.json" "$(readlink "$scratch/linked/bin/hosts.json")"
[ -e "$scratch/nowhere" ] && fail "install wrote through the registry link"

# Staged installs (packagers, CPack) put the registry under DESTDIR.
DESTDIR=$scratch/stage "$cmake" --install "$build" --prefix /opt/tesk >/dev/null
expect_eq "staged registry" "{}" "$(cat "$scratch/stage/opt/tesk/bin/hosts.json" 2>/dev/null)"
expect_eq "staged registry's mode" 600 "$(mode_of "$scratch/stage/opt/tesk/bin/hosts.json" 2>/dev/null)"

# An absolute bin directory holds the program and its registry together, not
# the registry under <prefix>/<that path>.
src=$here/registry_project
"$cmake" -S "$src" -B "$scratch/registry-build" -DCMAKE_INSTALL_BINDIR="$scratch/absolute/bin" >/dev/null
"$cmake" --install "$scratch/registry-build" --prefix "$scratch/absprefix" >/dev/null
expect_eq "registry of an absolute bin directory" "{}" "$(cat "$scratch/absolute/bin/hosts.json" 2>/dev/null)"
[ -e "$scratch/absprefix$scratch/absolute/bin/hosts.json" ] && fail "registry put under the prefix as well"
"$cmake" -S "$src" -B "$scratch/registry-build-rel" >/dev/null
"$cmake" --install "$scratch/registry-build-rel" --prefix "$scratch/relprefix" >/dev/null
expect_eq "registry of the usual bin directory" "{}" "$(cat "$scratch/relprefix/bin/hosts.json" 2>/dev/null)"

# The uninstall target removes what the install put there, also after cpack
# rewrote install_manifest.txt with its staging paths, and keeps the registry.
fresh=$scratch/fresh/.local
"$cmake" --install "$build" --prefix "$fresh" >/dev/null
"$cpack" --config "$build/CPackConfig.cmake" -B "$scratch/cpack" >"$scratch/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$scratch/cpack.log")"
"$cmake" --build "$build" --target uninstall >"$scratch/uninstall.log" 2>&1 ||
  fail "uninstall failed: $(cat "$scratch/uninstall.log")"
expect_eq "files left after uninstall" "bin/hosts.json" "$(cd "$fresh" && find . ! -type d | sed 's|^\./||' | sort | paste -sd, -)"

finish
