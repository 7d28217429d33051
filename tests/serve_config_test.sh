#!/usr/bin/env bash
# swmail serve --config FILE: the settings of a service from a file, each line an option of serve; an option
# of the command line wins; faults of the file are named with their line.
# Usage: serve_config_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
swmail="$1/swmail"
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"
fail_details() {
  for log in "$work"/serve*.log; do [ -f "$log" ] && sed "s|^|  $(basename "$log"): |" "$log" >&2; done
}

# The identifiers in an owner-only file, written as people write settings: spaces around the '='.
printf '# the pair of this head office\nclient-id = STORE-0042\nserver-id =  HEAD OFFICE \n' > "$work/ids"
chmod 600 "$work/ids"
mkdir "$work/in"
seq 1 50000 > "$work/prices.txt"
cat > "$work/serve.conf" << EOF
# head office
port = 0
bind = 127.0.0.1

ids-file = $work/ids
out = "$work/in"
source = $work/prices.txt
allow = 10.0.0.0/8
allow = 127.0.0.0/8
handshake-timeout = 5
EOF
ids=(--client-id STORE-0042 --server-id "HEAD OFFICE")

start_server() {  # LOG ARGS...: a server in the background, its port in $port
  local log=$1
  shift
  "$swmail" serve "$@" > "$log" 2>&1 &
  pids+=($!)
  wait_for "$log" '^listening on port'
  port=$(awk '/^listening on port/ {print $4; exit}' "$log")
}

# Everything from the file: the port, the address, the identifiers through the ids file, the output folder,
# the source, both lines of a repeatable option.
start_server "$work/serve1.log" --config "$work/serve.conf"
expect 0 "$swmail" put "$work/prices.txt" --to "127.0.0.1:$port" "${ids[@]}"
[ "$(ls "$work/in" | wc -l)" -eq 1 ] && cmp -s "$work/in"/* "$work/prices.txt" || fail "the put was not stored in out"
expect 0 "$swmail" get --from "127.0.0.1:$port" "${ids[@]}" -o "$work/got.txt"
cmp -s "$work/got.txt" "$work/prices.txt" || fail "the get was not answered from source"
grep -q "127.0.0.1:[0-9]* accepted put" "$work/serve1.log" || fail "no accepted connection logged"

# The command line wins: its --allow replaces the file's two, and a switch may be a bare line of the file.
cp "$work/serve.conf" "$work/quiet.conf"
echo "quiet" >> "$work/quiet.conf"
start_server "$work/serve2.log" --config "$work/quiet.conf" --allow 192.0.2.1
expect 3 "$swmail" put "$work/prices.txt" --to "127.0.0.1:$port" "${ids[@]}"
wait_for "$work/serve2.log" 'declined (not in --allow)'
grep -q "connection from" "$work/serve2.log" && fail "a bare 'quiet' line did not make the server quiet"
[ "$(ls "$work/in" | wc -l)" -eq 1 ] || fail "a peer outside the command line's --allow was served"

# Faults of the file: exit 2 naming the file and the line; a file that cannot be read: exit 5.
printf 'client-id = X\n' > "$work/open-ids.conf"
chmod 644 "$work/open-ids.conf"
while IFS='|' read -r line message; do
  printf 'port = 0\nout = %s\n%s\n' "$work/in" "$line" > "$work/bad.conf"
  expect 2 "$swmail" serve --config "$work/bad.conf" --client-id A --server-id B
  grep -qF -- "bad.conf:3: $message" "$work/err.txt" || fail "for '$line': $(cat "$work/err.txt")"
done << 'EOF'
prot = 7500|'prot' is no setting of 'swmail serve'; did you mean 'port'?
quiet = yes|'quiet' is a switch
bind|'bind' needs a value
port = 7501|'port' is set on more than one line
= 7500|expected 'name = value'
source =|'source' has no value
config = other.conf|'config' is no setting
EOF
expect 2 "$swmail" serve --config "$work/open-ids.conf" --port 0 --out "$work/in" --server-id B
grep -q "can be read by others: keep the identifiers in the owner-only file" "$work/err.txt" \
  || fail "identifiers accepted from a file others can read: $(cat "$work/err.txt")"
expect 5 "$swmail" serve --config "$work/missing.conf"
grep -q "cannot read the settings file" "$work/err.txt" || fail "missing file: $(cat "$work/err.txt")"
expect 2 "$swmail" --config "$work/serve.conf" put "$work/prices.txt" --to "127.0.0.1:1" "${ids[@]}"
grep -q "option of 'swmail serve'" "$work/err.txt" || fail "--config before another command: $(cat "$work/err.txt")"
[ "$(ls "$work/in" | wc -l)" -eq 1 ] || fail "a refused settings file still served"
echo "serve --config: settings from the file, the command line winning, faults named by line"
