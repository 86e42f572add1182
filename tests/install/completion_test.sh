#!/usr/bin/env bash
# The shell completions against a registry of two remotes (and a half entry
# that tesk would refuse), found beside the tesk that PATH leads to through a
# symbolic link, as a user's shell would find it.
#   completion_test.sh <tesk binary> <source dir>
source "$(dirname "$0")/common.sh"
tesk=$1
src=$2

mkdir -p "$scratch/real" "$scratch/path" "$scratch/elsewhere"
cp "$tesk" "$scratch/real/tesk"
ln -s ../real/tesk "$scratch/path/tesk"
# As tesk writes it; "half" is in StoredHosts only, so it is no remote.
cat > "$scratch/real/hosts.json" <<'JSON'
{
	"KnownHosts": [
		{
			"Host": "prod.example.org:22",
			"KeyType": "ssh-ed25519",
			"Key": "AAAAC3NzaC1lZDI1NTE5AAAAIOk1"
		}
	],
	"StoredAuth": {
		"prod": [
			{
				"Type": "password",
				"Value": "",
				"RequiresPassphrase": false
			}
		],
		"staging box": [
			{
				"Type": "publickey",
				"Value": "",
				"RequiresPassphrase": true
			}
		]
	},
	"StoredHosts": {
		"half": {
			"Host": "half:22",
			"User": "u",
			"Password": ""
		},
		"prod": {
			"Host": "prod.example.org:22",
			"User": "deploy",
			"Password": ""
		},
		"staging box": {
			"Host": "staging:2222",
			"User": "deploy",
			"Password": ""
		}
	}
}
JSON
# A decoy in the current directory: only the registry beside tesk counts.
printf '{"StoredHosts":{"decoy":{}},"StoredAuth":{"decoy":[]}}' > "$scratch/elsewhere/hosts.json"
cd "$scratch/elsewhere"

# bash: load the completion as bash-completion would, then call the function
# it registered with the words of a command line, the last one being
# completed ("=" and ":" are words of their own, as bash splits them, and
# stand on the line without spaces around them).
bash_complete() {
  PATH="$scratch/path:$PATH" bash --norc --noprofile -c '
    source "$1"; shift
    registered=$(complete -p tesk) || exit 1
    fn=${registered#*-F }; fn=${fn%% *}
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="" prev=""
    for w in "$@"; do
      [[ -n $COMP_LINE && $w != [=:] && $prev != [=:] ]] && COMP_LINE+=" "
      COMP_LINE+=$w prev=$w
    done
    COMP_POINT=${#COMP_LINE}
    "$fn" tesk "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$src/completions/tesk.bash" "$@"
}

expect_eq "bash registers the completion" "complete -F _tesk tesk" \
  "$(bash --norc --noprofile -c 'source "$1"; complete -p tesk' _ "$src/completions/tesk.bash")"

# Cases: the words typed | what is offered, one a line, joined by ",".
while IFS='|' read -r words expected; do
  read -ra argv <<<"$words"
  # A trailing space in the line means an empty word is being completed.
  [[ $words == *" " ]] && argv+=("")
  got=$(bash_complete "${argv[@]}" | paste -sd, -)
  expect_eq "bash: [$words]" "$expected" "$got"
done <<'CASES'
tesk list -r |prod,staging\ box
tesk list --remote p|prod
tesk logs -p web -r s|staging\ box
tesk config --remote = st|staging\ box
tesk list -r x|
tesk |list,reload,logs,deploy,config,remote,help,h
tesk re|reload,remote
tesk remote |add,edit,list,remove,help,h
tesk -|--help,-h,--version,-v
tesk logs -|--remote,-r,--process,-p,--parallel,--timeout,--json,--help,-h
tesk list -r prod -|--remote,-r,--parallel,--timeout,--json,--help,-h
tesk remote add -|--help,-h
tesk help |list,reload,logs,deploy,config,remote
tesk logs -r prod -p |
CASES

# Letter case of the top-level keys and a file on one line are read as tesk
# reads them; an unreadable registry offers nothing and says nothing.
cp "$scratch/real/hosts.json" "$scratch/two-remotes.json"
printf '{"storedhosts":{"a\\u003cb":{},"x y":null},"STOREDAUTH":{"x y":null,"a\\u003cb":[]}}' > "$scratch/real/hosts.json"
expect_eq "bash: compact registry" 'a\<b,x\ y' "$(bash_complete tesk list -r "" 2>&1 | paste -sd, -)"
rm "$scratch/real/hosts.json"
expect_eq "bash: no registry" "" "$(bash_complete tesk list -r "" 2>&1)"
cp "$scratch/two-remotes.json" "$scratch/real/hosts.json"

# fish asks its own completion machinery, as at a prompt.
fish_complete() {
  PATH="$scratch/path:$PATH" fish --no-config -c 'source $argv[1]; complete -C"$argv[2]"' \
    "$src/completions/tesk.fish" "$1" | cut -f1 | sort | paste -sd, -
}
if command -v fish >/dev/null; then
  while IFS='|' read -r line expected; do
    expect_eq "fish: [$line]" "$expected" "$(fish_complete "$line")"
  done <<'CASES'
tesk list -r |prod,staging box
tesk logs --remote=s|--remote=staging box
tesk |config,deploy,h,help,list,logs,reload,remote
tesk remote |add,edit,h,help,list,remove
tesk logs -|--help,--json,--parallel,--process,--remote,--timeout,-h,-p,-r
CASES
  # Descriptions are tesk's own, so they cannot drift from its help pages
  # (read from a copy with an empty registry, which needs no keyring).
  mkdir -p "$scratch/plain" && cp "$tesk" "$scratch/plain/tesk" && echo '{}' > "$scratch/plain/hosts.json"
  expect_eq "fish: deploy's description" \
    "$("$scratch/plain/tesk" help deploy | sed -n '/^DESCRIPTION:/{n;s/^   //;p;}')" \
    "$(PATH="$scratch/path:$PATH" fish --no-config -c 'source $argv[1]; complete -C"tesk dep"' \
      "$src/completions/tesk.fish" | cut -f2)"
else
  fail "fish is not installed (scripts/deps installs it)"
fi

# zsh: an interactive zsh with compsys on a pseudo-terminal, Tab pressed.
zsh_complete() {
  PATH="$scratch/path:$PATH" zsh -f "$(dirname "$0")/zsh_complete.zsh" "$src/completions" "$1" | sort | paste -sd, -
}
if command -v zsh >/dev/null; then
  while IFS='|' read -r line expected; do
    expect_eq "zsh: [$line]" "$expected" "$(zsh_complete "$line")"
  done <<'CASES'
tesk list -r |prod,staging box
tesk list --remote=s|staging box
tesk |config,deploy,h,help,list,logs,reload,remote
tesk remote |add,edit,h,help,list,remove
tesk help |config,deploy,list,logs,reload,remote
tesk logs -|--help,--json,--parallel,--process,--remote,--timeout,-h,-p,-r
CASES
else
  fail "zsh is not installed (scripts/deps installs it)"
fi

# Names that the shells take apart, each completed from a start that only it
# has: what the completion puts on the line must read back as the name itself,
# byte for byte. The file writes the emoji as an escaped surrogate pair, as
# JSON allows; tesk reads it as one four-byte character.
cat > "$scratch/real/hosts.json" <<'JSON'
{
	"StoredAuth": {"colon:desc": [], "back\\slash": [], "tab\tname": [], "sp ace": [], "em\ud83d\ude00": [],
		"glob*[x]": [], "$(touch pwned)": []},
	"StoredHosts": {"colon:desc": {}, "back\\slash": {}, "tab\tname": {}, "sp ace": {}, "em\ud83d\ude00": {},
		"glob*[x]": {}, "$(touch pwned)": {}}
}
JSON
starts=(col bac tab sp em glo '\$\(')
names=('colon:desc' 'back\slash' $'tab\tname' 'sp ace' $'em\xf0\x9f\x98\x80' 'glob*[x]' '$(touch pwned)')
# A file of that name in the current directory, for a glob to find.
touch "glob*[x]" globx
for k in "${!starts[@]}"; do
  start=${starts[k]} name=${names[k]}
  reply=$(bash_complete tesk list -r "$start")
  if [[ $(printf '%s\n' "$reply" | wc -l) != 1 || -z $reply ]]; then
    fail "bash: [tesk list -r $start]: expected one reply, got [$reply]"
  else
    expect_eq "bash: [tesk list -r $start] read back" "$name" "$(eval "printf %s $reply")"
  fi
  if command -v zsh >/dev/null; then
    rm -f "$scratch/zsh-arg"
    PATH="$scratch/path:$PATH" zsh -f "$(dirname "$0")/zsh_complete.zsh" "$src/completions" \
      "tesk list -r $start" "$scratch/zsh-arg" || true
    expect_eq "zsh: [tesk list -r $start] read back" "$name" "$(cat "$scratch/zsh-arg" 2>/dev/null)"
  fi
done
# After a colon, which bash splits a word at, and inline after "=".
expect_eq "bash: [tesk list -r colon:d]" 'desc' "$(bash_complete tesk list -r colon : d)"
expect_eq "bash: [tesk list --remote=sp]" 'sp\ ace' "$(bash_complete tesk list --remote = sp)"
[ ! -e pwned ] || fail "a name was run as a command"
if command -v fish >/dev/null; then
  # fish cannot carry a tab inside a candidate: that name is left out rather
  # than offered as something else.
  expect_eq "fish: special names" \
    '$(touch pwned),back\slash,colon:desc,em😀,glob*[x],sp ace' \
    "$(LC_ALL=C.UTF-8 fish_complete "tesk list -r ")"
fi
if command -v zsh >/dev/null; then
  expect_eq "zsh: [tesk list -r col] offered" 'colon:desc' "$(zsh_complete "tesk list -r col")"
fi

# At size: 3,000 known hosts of the length real keys have, and 1,000 remotes,
# every one offered.
{
  printf '{"KnownHosts": ['
  key=$(head -c 540 /dev/zero | tr '\0' A)
  for ((i = 1; i <= 3000; i++)); do
    ((i > 1)) && printf ','
    printf '{"Host": "host%d.example.org:22", "KeyType": "ssh-rsa", "Key": "%s"}\n' "$i" "$key"
  done
  printf '], "StoredAuth": {'
  for ((i = 1; i <= 1000; i++)); do
    ((i > 1)) && printf ','
    printf '"r%04d": [{"Type": "password", "Value": "", "RequiresPassphrase": false}]\n' "$i"
  done
  printf '}, "StoredHosts": {'
  for ((i = 1; i <= 1000; i++)); do
    ((i > 1)) && printf ','
    printf '"r%04d": {"Host": "host%d.example.org:22", "User": "deploy", "Password": ""}\n' "$i" "$i"
  done
  printf '}}'
} > "$scratch/real/hosts.json"
expected=$(for ((i = 1; i <= 1000; i++)); do printf 'r%04d\n' "$i"; done)
expect_eq "bash: 1,000 remotes" "$expected" "$(bash_complete tesk list -r "")"
expect_eq "bash: 1,000 remotes, from r09" "$(printf 'r%04d\n' {90..99})" "$(bash_complete tesk list -r r009)"
if command -v fish >/dev/null; then
  expect_eq "fish: 1,000 remotes" "$expected" "$(fish_complete "tesk list -r " | tr , '\n')"
fi

finish
