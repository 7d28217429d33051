#!/usr/bin/env bash
# The README's shell blocks, run as a newcomer types them: in the order they stand, each in a shell of its
# own, in a copy of the source tree, with a home folder of their own and this build's swmail on PATH. A
# comment right before a block may say how: "<!-- README test: skip (why) -->" leaves it out, and
# "<!-- README test: shells -->" runs its "# shell N" parts side by side (shell 1 in the background until
# the others are done, then stopped with SIGINT as Ctrl-C does). Ports 7500 and 7501 become free ones.
# sudo stands for a check that the packages a block installs are there (the set-up installs them); it runs
# nothing. The C++, C and Python examples are not shell blocks: the automation examples are left out here
# until they start with their registration (see the tests of python/ and tests/c_abi for that code).
# Usage: readme_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"
fail_details() { for log in "$work"/logs/*; do echo "--- $log" >&2; tail -25 "$log" >&2; done; }

mkdir -p "$work/src" "$work/home" "$work/bin" "$work/blocks" "$work/logs"
tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work/src" -xf -
ln -s "$build/swmail" "$work/bin/swmail"
cat > "$work/bin/sudo" << 'SHIM'
#!/bin/sh
# In the README test: "sudo apt-get install PACKAGES" checks that they are installed, and nothing else runs.
[ "$1" = apt-get ] && [ "$2" = install ] || { echo "README test: sudo $* is not run here" >&2; exit 1; }
shift 2
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2> /dev/null | grep -q 'install ok installed' || { echo "not installed: $p" >&2; exit 1; }
done
SHIM
chmod 755 "$work/bin/sudo"

# The shell blocks (fences without a language), each into blocks/N with its mode in blocks/N.mode.
awk -v dir="$work/blocks" '
  /^<!-- README test: / { mode = $0; sub(/^<!-- README test: /, "", mode); sub(/ -->$/, "", mode); next }
  /^```/ && !open { open = 1; shell = ($0 == "```"); if (shell) { n++; file = sprintf("%s/%02d", dir, n);
                    printf "%s\n", (mode == "" ? "run" : mode) > (file ".mode"); printf "" > file;
                    printf "%d\n", NR > (file ".line") } mode = ""; next }
  /^```/ && open { open = 0; next }
  open && shell { print >> file }
' "$src/README.md"
[ -n "$(ls "$work/blocks")" ] || fail "no shell block found in README.md"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Runs one block's text in a fresh shell of the walk-through's environment.
run_text() {  # TEXT LOG
  (cd "$work/src" && env -u SWMAIL_REGISTRY -u SWMAIL_WORK_DIR -u SWMAIL_CLIENT_ID -u SWMAIL_SERVER_ID \
    HOME="$work/home" PATH="$work/bin:$PATH" bash -euo pipefail -c "$1") > "$2" 2>&1
}

# A block of "# shell N" parts: shell 1 serves in the background, the others run in turn.
run_shells() {  # FILE NAME
  local text parts=() part="" line server rc
  text=$(sed -e "s/\b7500\b/$(free_port)/g" -e "s/\b7501\b/$(free_port)/g" "$1")
  while IFS= read -r line; do
    if [[ $line =~ ^#\ shell\ [0-9]+ ]] && [ -n "$part" ]; then parts+=("$part"); part=""; fi
    part+="$line"$'\n'
  done <<< "$text"
  parts+=("$part")
  [ ${#parts[@]} -ge 2 ] || fail "README block $2 is marked 'shells' but has no '# shell 2'"
  (cd "$work/src" && exec env -u SWMAIL_REGISTRY -u SWMAIL_WORK_DIR HOME="$work/home" PATH="$work/bin:$PATH" \
    setsid bash -euo pipefail -c "${parts[0]}") > "$work/logs/$2-shell1" 2>&1 &
  server=$!
  pids+=("$server")
  wait_for "$work/logs/$2-shell1" 'listening on port'
  for ((i = 1; i < ${#parts[@]}; i++)); do
    run_text "${parts[i]}" "$work/logs/$2-shell$((i + 1))" || fail "README block $2, shell $((i + 1)) failed"
  done
  kill -INT -- "-$server"
  rc=0
  wait "$server" || rc=$?
  [ "$rc" -eq 0 ] || fail "README block $2, shell 1 ended with $rc when stopped"
}

ran=0
for block in "$work/blocks"/[0-9][0-9]; do
  name="line-$(cat "$block.line")"
  mode=$(cat "$block.mode")
  case $mode in
    skip*) echo "README block at $name: $mode" ;;
    shells) run_shells "$block" "$name"; ran=$((ran + 1)) ;;
    run) run_text "$(cat "$block")" "$work/logs/$name" || fail "README block at $name failed"; ran=$((ran + 1)) ;;
    *) fail "README block at $name: unknown test mode '$mode'" ;;
  esac
done
[ "$ran" -ge 4 ] || fail "only $ran README blocks ran"
echo "README: $ran shell blocks ran as written"
