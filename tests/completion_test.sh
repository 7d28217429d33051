#!/usr/bin/env bash
# The bash completion offers what a command takes: the installed e-mail programs by name (spaces and all)
# and the GUIDs of the transfers in the mailbox, read through the registry of the command line.
# Usage: completion_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
completion="$(cd "$2" && pwd)/tools/swmail-completion.bash"
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"
complete_line() {  # the completions bash offers for a command line, one a line
  PATH="$build:$PATH" bash -c 'source "$1"; read -ra COMP_WORDS <<< "$2"; [[ $2 == *" " ]] &&
    COMP_WORDS+=(""); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _swmail; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$completion" "$1"
}
cd "$work"
sw() { "$build/swmail" "$@"; }
sw --registry store.db programs add "Store mail" --post-office po --address store1@example.test > /dev/null
sw --registry store.db programs add Spare --post-office po --address spare@example.test > /dev/null
sw --registry hq.db programs add HQ --post-office po --address hq@example.test > /dev/null
printf 'week 51' > week51.dat
sw --registry store.db --work-dir store-work -q mail send week51.dat --to hq@example.test --data-version 7.5 \
  --sender-id 42 --pace 0
guid=$(sw --registry hq.db --work-dir hq-work mail pending --json | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["guid"])')

while IFS='|' read -r line want; do
  got=$(complete_line "$line" | paste -sd '|')
  [ "$got" = "${want//GUID/$guid}" ] || fail "'$line': got '$got', expected '$want'"
done << 'EOF_CASES'
swmail --registry store.db programs use |Spare|Store mail
swmail --registry store.db programs use St|Store mail
swmail --registry=store.db programs remove S|Spare|Store mail
swmail --registry hq.db programs default |HQ
swmail --registry store.db mail test --to a@example.test --program Sp|Spare
swmail --registry hq.db --work-dir hq-work mail drop |GUID
swmail --registry hq.db --work-dir hq-work mail drop {|GUID
swmail --registry store.db --work-dir hq-work mail drop |
swmail --registry store.db programs li|list
EOF_CASES
echo "completion: program names and pending GUIDs offered where a command takes them"
