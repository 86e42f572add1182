# bash completion for tesk                                  -*- shell-script -*-
#
# Commands, subcommands and options, and remote names after -r/--remote, as
# the tesk being completed offers them: `tesk __complete <words>` prints the
# candidates for the last word as NUL-terminated fields (the prefix they
# follow, then a value and a description for each). It reads the registry
# tesk itself reads, hosts.json beside its executable.

# The tesk being completed, into _tesk_exe: the word typed when it is a path,
# else the tesk found on PATH.
_tesk_find() {
    _tesk_exe=$1
    case $_tesk_exe in
    "~/"*) _tesk_exe=$HOME/${_tesk_exe#"~/"} ;;
    */*) ;;
    *) _tesk_exe=$(type -P -- "$_tesk_exe") || return 1 ;;
    esac
    [[ -x $_tesk_exe ]]
}

# A word as typed, less the quoting a completed word gets (backslashes, or an
# opening quote), into _tesk_word.
_tesk_unquote() {
    local word=$1 i c
    _tesk_word=""
    case $word in
    "'"*) _tesk_word=${word#"'"}; _tesk_word=${_tesk_word%"'"} ;;
    '"'*) word=${word#'"'}; word=${word%'"'} ;&
    *)
        for ((i = 0; i < ${#word}; i++)); do
            c=${word:i:1}
            if [[ $c == '\' ]] && ((i + 1 < ${#word})); then
                ((i++)); c=${word:i:1}
            fi
            _tesk_word+=$c
        done ;;
    esac
}

_tesk() {
    local _tesk_exe _tesk_word
    _tesk_find "${COMP_WORDS[0]}" || return 0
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
    _tesk_unquote "${words[-1]}"; whole=$_tesk_word
    _tesk_unquote "$cur"; kept=${whole:0:${#whole}-${#_tesk_word}}
    words[-1]=$whole

    # The prefix, then a value and a description for each candidate.
    local -a fields
    mapfile -d '' -t fields < <("$_tesk_exe" __complete "${words[@]}" 2>/dev/null)
    local value quoted
    for ((i = 1; i < ${#fields[@]}; i += 2)); do
        value=${fields[0]}${fields[i]}
        [[ $value == "$whole"* ]] || continue
        printf -v quoted '%q' "${value:${#kept}}"
        COMPREPLY+=("$quoted")
    done
    return 0
}

complete -F _tesk tesk
