#!/usr/bin/env zsh -f
# Completes command lines in an interactive zsh with compsys and the _tesk of
# a given directory, as at a prompt after pressing Tab; prints the matches
# that were offered, one a line, without repeats. Given a file, it presses
# Enter after Tab instead, with tesk a function that writes its last argument
# to that file: what the completion put on the line, as the shell reads it.
#   zsh -f zsh_complete.zsh <directory with _tesk> <line> [<file>]
zmodload zsh/zpty
fdir=$1 line=$2 argfile=$3
zpty z "TERM=dumb zsh -f -i"
zpty -w z 'PS1=""; unsetopt zle_bracketed_paste; fpath=('${(q)fdir}' $fpath); autoload -U compinit; compinit -u -D'
# Markers split in the source, so that the echo of these lines never holds them.
zpty -w z 'compprefuncs=( _t_begin ); comppostfuncs=( _t_end ); _t_begin() { print -n "<<""BEGIN>>" }; _t_end() { print -n "<<""END>>" }'
zpty -w z 'compadd() { local -a _t_m; builtin compadd -O _t_m "$@"; local m; for m in $_t_m; print -n -- "$m\t"; builtin compadd "$@" }'
zpty -w z 'bindkey "^I" complete-word'
marker='<<END>>'
if [[ -n $argfile ]]; then
  marker='<<RAN>>'
  zpty -w z 'tesk() { print -rn -- "${@[-1]}" > '${(q)argfile}'; print -n "<<""RAN>>" }'
  zpty -w -n z "$line"$'\t\n'
else
  zpty -w -n z "$line"$'\t'
fi
out=""
for i in {1..100}; do
  zpty -r -t z chunk && out+=$chunk
  [[ $out == *$marker* ]] && break
  sleep 0.1
done
zpty -d z
[[ $out == *$marker* ]] || { print -u2 "no completion for: $line"; exit 1 }
[[ -n $argfile ]] && exit 0
matches=(${(ps:\t:)${${out#*<<BEGIN>>}%%<<END>>*}})
print -rl -- ${(u)matches}
