# bash completion for swmail: commands and options come from the tool's own --help, so that they always
# match the installed version.

_swmail_help() {
  "$@" --help 2> /dev/null
}

# The commands under the command line "$@" (one per line).
_swmail_commands() {
  _swmail_help "$@" | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }'
}

# The options of the command line "$@".
_swmail_options() {
  _swmail_help "$@" | grep -oE '(^|[ ,])--?[A-Za-z][-A-Za-z]*' | tr -d ' ,' | sort -u
}

_swmail() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local command=("${COMP_WORDS[0]}") commands word i
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    [[ $word == -* ]] && continue
    commands=$(_swmail_commands "${command[@]}")
    if grep -qxF -- "$word" <<< "$commands"; then
      command+=("$word")
    fi
  done
  case $prev in
    --registry | --work-dir | --out | --source | --body-file | --attach | --password-file | --ca-file | -o | --output)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_swmail_options "${command[@]}")" -- "$cur"))
    return
  fi
  commands=$(_swmail_commands "${command[@]}")
  if [[ -n $commands ]]; then
    COMPREPLY=($(compgen -W "$commands" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}

complete -o filenames -F _swmail swmail
