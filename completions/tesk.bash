# bash completion for tesk                                  -*- shell-script -*-
#
# Commands, subcommands and options, and remote names after -r/--remote, as
# the tesk being completed offers them: `tesk __complete <words>` prints the
# candidates for the last word as NUL-terminated fields (the prefix they
# follow, then a value and a description for each). It reads the registry
# tesk itself reads, hosts.json beside its executable.

# The tesk being completed: the word typed when it is a path, else the tesk
# found on PATH.
_tesk_exe() {
    local exe=$1
    case $exe in
    "~/"*) exe=$HOME/${exe#"~/"} ;;
    */*) ;;
    *) exe=$(type -P -- "$exe") || return 1 ;;
    esac
    [[ -x $exe ]] || return 1
    printf '%s\n' "$exe"
}

# A word as typed, less the quoting a completed word gets: backslashes, or an
# opening quote.
_tesk_unquote() {
    local word=$1 out="" i c
    case $word in
    "'"*) out=${word#"'"}; out=${out%"'"} ;;
    '"'*) word=${word#'"'}; word=${word%'"'} ;&
    *)
        for ((i = 0; i < ${#word}; i++)); do
            c=${word:i:1}
            if [[ $c == '\' ]] && ((i + 1 < ${#word})); then
                ((i++)); c=${word:i:1}
            fi
            out+=$c
        done ;;
    esac
    printf '%s' "$out"
}

_tesk() {
    local exe
    exe=$(_tesk_exe "${COMP_WORDS[0]}") || return 0
    COMPREPLY=()

    # The words after the command up to the cursor's, as tesk reads them:
    # bash splits a word at "=" and ":" as well, and what it split without
    # white space between is joined back (--remote=name, a name with a colon).
    local -a words=()
    local i word pos=0 gap line=${COMP_LINE:0:COMP_POINT}
    for ((i = 0; i <= COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        gap=0
        while [[ ${line:pos:1} == [[:space:]] ]]; do ((pos++)); gap=1; done
        [[ ${line:pos:${#word}} == "$word" ]] && ((pos += ${#word})) || gap=1
        ((i == 0)) && continue
        if ((gap || ${#words[@]} == 0)); then words+=("$word"); else words[-1]+=$word; fi
    done
    # The part of the last word that bash replaces: what follows the last
    # place bash split it.
    local cur=${COMP_WORDS[COMP_CWORD]}
    [[ $cur =~ ^[$COMP_WORDBREAKS]+$ ]] && cur=""
    local whole kept
    whole=$(_tesk_unquote "${words[-1]}")
    kept=$(_tesk_unquote "$cur")
    kept=${whole:0:${#whole}-${#kept}}
    words[-1]=$whole

    local prefix value description quoted
    {
        IFS= read -r -d '' prefix || return 0
        while IFS= read -r -d '' value && IFS= read -r -d '' description; do
            value=$prefix$value
            [[ $value == "$whole"* ]] || continue
            printf -v quoted '%q' "${value:${#kept}}"
            COMPREPLY+=("$quoted")
        done
    } < <("$exe" __complete "${words[@]}" 2>/dev/null)
    return 0
}

complete -F _tesk tesk
