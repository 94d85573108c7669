#!/usr/bin/env zsh
# What zsh's real completion offers after each typed line: an interactive `zsh -f -i` on a
# pseudo-terminal, with compinit and the completion directory on fpath, gets each line typed and
# a TAB. TAB runs the completion system as usual; a compadd wrapper writes the words it would
# offer (already matched against the word typed) to OUTDIR/N, N counting the lines from 1, one
# word a line; OUTDIR/transcript keeps what the terminal showed.
#
#   zsh -f scripts/zsh-offers.zsh COMPLETION-DIR OUTDIR LINE...
#
# Exits 0 once every line was completed, 2 when zsh cannot drive a terminal, 1 otherwise.

if [[ $1 == --in-shell ]]; then
  # Sourced by the shell on the terminal.
  PS1= PS2= RPS1=
  fpath=($2 $fpath)
  autoload -U compinit && compinit -u -D
  typeset -g _offers_dir=$3
  integer -g _offers_line=0
  compadd() {
    # -O, -A and -D only ask which words match; they add nothing.
    if (( ! ${@[(I)-[OAD]]} )); then
      local -a _offers_words
      builtin compadd -O _offers_words "$@"
      (( $#_offers_words )) && print -rl -- $_offers_words >>| $_offers_dir/$_offers_line
    fi
    builtin compadd "$@"
  }
  # Neither insert nor list: the next line starts on an empty buffer and nothing waits for a key.
  _offers_quiet() { compstate[insert]= compstate[list]= }
  _offers_complete() { comppostfuncs=(_offers_quiet); _main_complete "$@" }
  zle -C offers-complete complete-word _offers_complete
  offers() {
    (( _offers_line++ ))
    : >| $_offers_dir/$_offers_line
    zle offers-complete
    BUFFER= CURSOR=0
    : >| $_offers_dir/$_offers_line.done
  }
  zle -N offers
  bindkey '^I' offers
  : >| $_offers_dir/0.done
  return 0
fi

emulate zsh
(( $# >= 2 )) || { print -u2 "usage: zsh -f $0 COMPLETION-DIR OUTDIR LINE..."; exit 1 }
zmodload zsh/zpty zsh/system zsh/datetime 2>/dev/null || { print -u2 "zsh lacks zsh/zpty or zsh/system"; exit 2 }
dir=${1:A} out=${2:A}
shift 2
transcript=$out/transcript
: >| $transcript

zpty offers zsh -f -i || { print -u2 "zsh cannot start on a pseudo-terminal"; exit 2 }
terminal=$REPLY
# Normally well under a second in all; generous for a loaded machine.
deadline=$(( EPOCHREALTIME + 30 ))
# Reads the terminal until FILE exists, keeping what it shows.
await() {
  local chunk
  until [[ -e $1 ]]; do
    (( EPOCHREALTIME < deadline )) || return 1
    sysread -t 0.5 -i $terminal -s 4096 chunk
    case $? in
      0) print -rn -- $chunk >>| $transcript ;;
      5) return 1 ;;
    esac
  done
}
finish() {
  zpty -d offers 2>/dev/null
  exit $1
}

zpty -w offers "source ${(q)0:A} --in-shell ${(q)dir} ${(q)out}"
await $out/0.done || { print -u2 "zsh did not set up completion; it showed: $(cat -v $transcript)"; finish 1 }
integer line=0
for typed; do
  (( line++ ))
  zpty -w -n offers "$typed"$'\t'
  await $out/$line.done || { print -u2 "zsh did not complete '$typed'; it showed: $(cat -v $transcript)"; finish 1 }
done
finish 0
