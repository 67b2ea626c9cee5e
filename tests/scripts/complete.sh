#!/bin/bash
# Prints, one per line and sorted, what the completion file offers for a partial command line:
#   complete.sh COMPLETION_FILE 'tessark --dither=o'
# The line is split into words as bash splits it with its default word breaks: at blanks, and
# with "=" as a word of its own.
source "$1" || exit 1
line=$2
words=()
read -ra parts <<<"$line"
for p in "${parts[@]}"; do
  while [[ $p == *=* ]]; do
    [[ -n ${p%%=*} ]] && words+=("${p%%=*}")
    words+=("=")
    p=${p#*=}
  done
  [[ -n $p ]] && words+=("$p")
done
[[ $line == *' ' ]] && words+=("")
COMP_WORDS=("${words[@]}")
COMP_CWORD=$((${#words[@]} - 1))
COMP_LINE=$line
COMP_POINT=${#line}
registered=$(complete -p "${words[0]}") || exit 1
func=${registered#*-F }
func=${func%% *}
"$func" "${words[0]}" "${words[COMP_CWORD]}" "${words[COMP_CWORD - 1]}"
((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
exit 0
