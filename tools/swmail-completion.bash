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

# The global options (--registry, --work-dir) of the command line being completed, one word a line, so
# that the listings below read the same registry and work folder as the command will.
_swmail_globals() {
  local i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --registry | --work-dir) printf '%s\n%s\n' "${COMP_WORDS[i]}" "${COMP_WORDS[i + 1]}" ;;
      --registry=* | --work-dir=*) printf '%s\n' "${COMP_WORDS[i]}" ;;
    esac
  done
}

# The installed e-mail programs (`programs list` marks the default and the host's after two spaces).
_swmail_programs() {
  local globals
  mapfile -t globals < <(_swmail_globals)
  "${COMP_WORDS[0]}" "${globals[@]}" programs list 2> /dev/null | sed 's/  \[[a-z]*\].*$//'
}

# The GUIDs of the transfers in the mailbox (`mail pending`), bounded in time: a mail server may be slow.
_swmail_guids() {
  local globals
  mapfile -t globals < <(_swmail_globals)
  timeout 10 "${COMP_WORDS[0]}" "${globals[@]}" -q mail pending 2> /dev/null \
    | grep -oE '\{[0-9A-Fa-f-]{36}\}' | sort -u
}

# COMPREPLY: the lines of standard input that start with "$1" (names may hold spaces).
_swmail_reply_lines() {
  local line
  COMPREPLY=()
  while IFS= read -r line; do
    [[ -n $line && $line == "$1"* ]] && COMPREPLY+=("$line")
  done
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
  # The argument a command takes right after its name: a program's name, or a transfer's GUID.
  local taken="${command[*]:1}"
  if [[ $prev == --program || ($taken == programs\ @(remove|default|use|check) && $prev == "${command[-1]}") ]]; then
    _swmail_reply_lines "$cur" < <(_swmail_programs)
    return
  fi
  if [[ $taken == "mail drop" && $prev == drop ]]; then
    _swmail_reply_lines "$cur" < <(_swmail_guids)
    return
  fi
  case $prev in
    --registry | --work-dir | --out | --source | --body-file | --attach | --password-file | --ca-file | -o | --output | --config | --ids-file)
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
