#!/usr/bin/env zsh -f
# Completes command lines in an interactive zsh with compsys and the _tesk of
# a given directory, as at a prompt after pressing Tab; prints the matches
# that were offered, one a line, without repeats.
#   zsh -f zsh_complete.zsh <directory with _tesk> <line>
zmodload zsh/zpty
fdir=$1 line=$2
zpty z "TERM=dumb zsh -f -i"
zpty -w z 'PS1=""; unsetopt zle_bracketed_paste; fpath=('${(q)fdir}' $fpath); autoload -U compinit; compinit -u -D'
# Markers split in the source, so that the echo of these lines never holds them.
zpty -w z 'compprefuncs=( _t_begin ); comppostfuncs=( _t_end ); _t_begin() { print -n "<<""BEGIN>>" }; _t_end() { print -n "<<""END>>" }'
zpty -w z 'compadd() { local -a _t_m; builtin compadd -O _t_m "$@"; local m; for m in $_t_m; print -n -- "$m\t"; builtin compadd "$@" }'
zpty -w z 'bindkey "^I" complete-word'
zpty -w -n z "$line"$'\t'
out=""
for i in {1..100}; do
  zpty -r -t z chunk && out+=$chunk
  [[ $out == *'<<END>>'* ]] && break
  sleep 0.1
done
zpty -d z
[[ $out == *'<<END>>'* ]] || { print -u2 "no completion for: $line"; exit 1 }
matches=(${(ps:\t:)${${out#*<<BEGIN>>}%%<<END>>*}})
print -rl -- ${(u)matches}
