# bash completion for tesk                                  -*- shell-script -*-
#
# Commands, subcommands and options, and remote names after -r/--remote. The
# names come from the registry tesk itself reads: hosts.json beside the tesk
# executable that runs, with symbolic links resolved.

# Prints the names of the remotes in the hosts.json given, one a line: those
# that both StoredHosts and StoredAuth name, which are the ones tesk accepts.
# A small JSON scanner in awk, since neither jq nor python can be counted on.
_tesk_remote_names() {
    [ -r "$1" ] || return 0
    LC_ALL=C awk '
    # Bytes, written one by one: awk runs in the C locale, where %c is a byte.
    function utf8(cp) {
        if (cp < 128) return sprintf("%c", cp)
        if (cp < 2048) return sprintf("%c%c", 192 + int(cp / 64), 128 + cp % 64)
        return sprintf("%c%c%c", 224 + int(cp / 4096), 128 + int(cp / 64) % 64, 128 + cp % 64)
    }
    function hex(h,    i, v) {
        v = 0
        for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", tolower(substr(h, i, 1))) - 1
        return v
    }
    { text = text $0 "\n" }
    END {
        n = length(text); depth = 0; top = ""; count = 0
        for (i = 1; i <= n; ) {
            c = substr(text, i, 1)
            if (c == "\"") {
                s = ""
                for (i++; i <= n; ) {
                    c = substr(text, i, 1)
                    if (c == "\"") break
                    if (c == "\\") {
                        e = substr(text, i + 1, 1)
                        if (e == "u") { s = s utf8(hex(substr(text, i + 2, 4))); i += 6; continue }
                        if (e == "n") e = "\n"; else if (e == "t") e = "\t"; else if (e == "r") e = "\r"
                        else if (e == "b") e = "\b"; else if (e == "f") e = "\f"
                        s = s e; i += 2; continue
                    }
                    s = s c; i++
                }
                for (i++; substr(text, i, 1) ~ /[ \t\r\n]/; ) i++
                if (substr(text, i, 1) != ":") continue
                # Top-level keys match in any letter case, as tesk reads them.
                if (depth == 1) top = tolower(s)
                else if (depth == 2 && top == "storedhosts") hosts[++count] = s
                else if (depth == 2 && top == "storedauth") auth[s] = 1
                continue
            }
            if (c == "{" || c == "[") depth++
            else if (c == "}" || c == "]") depth--
            i++
        }
        for (k = 1; k <= count; k++) {
            name = hosts[k]
            if ((name in auth) && !(name in seen) && name != "" && index(name, "\n") == 0) {
                seen[name] = 1
                print name
            }
        }
    }' "$1" 2>/dev/null
}

# The registry of the tesk being completed: the word typed when it is a path,
# else the tesk found on PATH.
_tesk_registry() {
    local exe=$1
    case $exe in
    */*) ;;
    *) exe=$(type -P -- "$exe") || return 1 ;;
    esac
    exe=$(readlink -f -- "$exe") || return 1
    printf '%s\n' "${exe%/*}/hosts.json"
}

_tesk() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # bash splits --remote=name at the "=".
    if [[ $cur == "=" ]]; then
        cur=""
    elif [[ $prev == "=" ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    COMPREPLY=()

    case $prev in
    -r | --r | -remote | --remote)
        local registry name quoted
        registry=$(_tesk_registry "${COMP_WORDS[0]}") || return 0
        while IFS= read -r name; do
            [[ $name == "$cur"* ]] || continue
            printf -v quoted '%q' "$name"
            COMPREPLY+=("$quoted")
        done < <(_tesk_remote_names "$registry")
        return 0
        ;;
    -p | --p | -process | --process)
        # Process names are known only to the server.
        return 0
        ;;
    esac

    # The command and subcommand typed so far; option values are skipped.
    local i word command="" sub=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
        -r | --r | -remote | --remote | -p | --p | -process | --process)
            ((i++)); [[ ${COMP_WORDS[i]} == "=" ]] && ((i++)) ;;
        -* | =) ;;
        *)
            if [[ -z $command ]]; then command=$word
            elif [[ -z $sub ]]; then sub=$word
            fi ;;
        esac
    done

    local words
    if [[ $cur == -* ]]; then
        case $command in
        "") words="--help -h --version -v" ;;
        list | reload | config | deploy) words="--remote -r --help -h" ;;
        logs) words="--remote -r --process -p --help -h" ;;
        remote) words="--help -h" ;;
        *) return 0 ;;
        esac
    elif [[ -z $command ]]; then
        words="list reload logs deploy config remote help h"
    elif [[ $command == remote && -z $sub ]]; then
        words="add edit list remove help h"
    elif [[ ($command == help || $command == h) && -z $sub ]]; then
        words="list reload logs deploy config remote"
    else
        return 0
    fi
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}

complete -F _tesk tesk
