#!/usr/bin/env bash
# swmail serve / put / get / checksum between two processes on loopback.
# Usage: sync_tool_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
swmail="$1/swmail"
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "${silent_pid:-}" ] && kill "$silent_pid" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
fail_details() {
  [ -f "$work/serve.log" ] && sed 's/^/  serve: /' "$work/serve.log" >&2
}
ids=(--client-id STORE-0042 --server-id HEADOFFICE)

# The checksum is a signed decimal number, the same on every run.
one=$("$swmail" checksum HEADOFFICE)
[[ "$one" =~ ^-?[0-9]+$ ]] || fail "checksum prints '$one'"
[ "$one" = "$("$swmail" checksum HEADOFFICE)" ] || fail "checksum differs between runs"
[ "$one" != "$("$swmail" checksum HEADOFFICF)" ] || fail "checksum ignores the text"

mkdir "$work/in"
head -c 1500000 /dev/urandom >"$work/random.bin"
seq 1 200000 >"$work/source.txt"
"$swmail" serve --port 0 "${ids[@]}" --out "$work/in" --source "$work/source.txt" --timeout 5 \
  >"$work/serve.log" 2>&1 &
server_pid=$!
wait_for "$work/serve.log" '^listening on port'
port=$(awk '/^listening on port/ {print $4}' "$work/serve.log")
[ -n "$port" ] || fail "server did not start"

# Puts from a file and from standard input each land in a new file, intact.
expect 0 "$swmail" put "$work/random.bin" --to "127.0.0.1:$port" "${ids[@]}"
expect 0 sh -c "\"$swmail\" put - --to localhost:$port ${ids[*]} <\"$work/source.txt\""
[ "$(ls "$work/in" | wc -l)" -eq 2 ] || fail "expected two received files: $(ls "$work/in")"
found=0
for f in "$work/in"/*; do
  cmp -s "$f" "$work/random.bin" && found=$((found + 1))
  cmp -s "$f" "$work/source.txt" && found=$((found + 1))
done
[ "$found" -eq 2 ] || fail "received files differ from what was put"
grep -q "^stored .* (1500000 bytes)" "$work/serve.log" || fail "no 'stored' line"

# Gets, to a file and to standard output, return the source file as it is now.
expect 0 "$swmail" get --from "127.0.0.1:$port" "${ids[@]}" -o "$work/got.txt"
cmp -s "$work/got.txt" "$work/source.txt" || fail "get returned other data"
echo "changed" >>"$work/source.txt"
"$swmail" get --from "127.0.0.1:$port" "${ids[@]}" -o - >"$work/got2.txt" 2>/dev/null || fail "get to stdout"
cmp -s "$work/got2.txt" "$work/source.txt" || fail "get did not read the source afresh"
# The source is compressed once per change, not once per get.
expect 0 "$swmail" get --from "127.0.0.1:$port" "${ids[@]}" -o "$work/got3.txt"
cmp -s "$work/got3.txt" "$work/source.txt" || fail "a get of the unchanged source returned other data"
[ "$(grep -c "^compressed $work/source.txt" "$work/serve.log")" -eq 2 ] \
  || fail "expected the source compressed twice (once per version): $(grep -c "^compressed" "$work/serve.log")"

# Failures have their own exit codes and leave no output file behind.
expect 3 "$swmail" get --from "127.0.0.1:$port" --client-id STORE-0042 --server-id ELSEWHERE -o "$work/no1"
expect 3 "$swmail" put "$work/random.bin" --to "127.0.0.1:$port" --client-id STORE-9 --server-id HEADOFFICE
grep -q "HandShake failure" "$work/err.txt" || fail "no HandShake failure text"
grep -q "handshake with 127.0.0.1:$port refused: check both sides' identifiers" "$work/err.txt" \
  || fail "the refusal does not name the server: $(cat "$work/err.txt")"
[ ! -e "$work/no1" ] || fail "a failed get left its output file"
# One log line per connection: arrival (UTC), peer:port, what happened, bytes, time waited for an exchange
# and time taken. The get with the wrong server identifier is declined by the server; the put with the
# wrong client identifier is given up by the client once it has refused the server's answer.
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z 127\.0\.0\.1:[1-9][0-9]*'
times='waited [0-9]+\.[0-9]{3} s took [0-9]+\.[0-9]{3} s'
grep -Eq "^$stamp accepted put 1500000 bytes $times$" "$work/serve.log" || fail "no put log line"
[ "$(grep -Ec "^$stamp accepted get [0-9]+ bytes $times$" "$work/serve.log")" -eq 3 ] \
  || fail "expected three get log lines"
[ "$(grep -Ec "^$stamp declined \(wrong handshake\) 0 bytes $times$" "$work/serve.log")" -eq 1 ] \
  || fail "expected one wrong-handshake log line"
[ "$(grep -Ec "^$stamp closed by the client after the handshake 0 bytes $times$" "$work/serve.log")" -eq 1 ] \
  || fail "expected one line of a client that gave up after the handshake"
expect 2 "$swmail" put "$work/random.bin" --to "127.0.0.1" "${ids[@]}"
expect 2 "$swmail" put "$work/random.bin" --to "127.0.0.1:$port" "${ids[@]}" --timeout 1e10
expect 5 "$swmail" put "$work/missing.bin" --to "127.0.0.1:$port" "${ids[@]}"
# A port nobody listens on: the server's own port, once the server is gone (below), would do; port 1 does now.
expect 1 "$swmail" put "$work/random.bin" --to "127.0.0.1:1" "${ids[@]}"
grep -q "cannot connect to 127.0.0.1:1: no server is listening there" "$work/err.txt" \
  || fail "a refused connection said: $(cat "$work/err.txt")"
[ "$(ls "$work/in" | wc -l)" -eq 2 ] || fail "a refused put was stored"

# A peer that accepts and stays silent: the client gives up after its timeout.
if command -v python3 >/dev/null; then
  python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept(); time.sleep(30)' >"$work/silent.port" &
  silent_pid=$!
  for _ in $(seq 1 600); do [ -s "$work/silent.port" ] && break; sleep 0.05; done
  expect 4 "$swmail" get --from "127.0.0.1:$(cat "$work/silent.port")" "${ids[@]}" -o "$work/no2" --timeout 0.5
  grep -q "timed out waiting for 127.0.0.1:[0-9]* .*serving another client" "$work/err.txt" \
    || fail "a silent server said: $(cat "$work/err.txt")"
  [ ! -e "$work/no2" ] || fail "a timed-out get left its output file"
fi

# The server stops cleanly on an interrupt.
kill -INT "$server_pid"
wait "$server_pid" || fail "serve did not exit cleanly"
server_pid=""

# --allow: a peer not on the list is declined at once.
rm -f "$work/serve.log"  # a new server must not be read from the last one's log
"$swmail" serve --port 0 "${ids[@]}" --out "$work/in" --allow 10.9.8.7 --bind 127.0.0.1 >"$work/serve.log" 2>&1 &
server_pid=$!
wait_for "$work/serve.log" '^listening on port'
port=$(awk '/^listening on port/ {print $4}' "$work/serve.log")
# The refusal may reach the client together with its connection: a few puts, each must be told it was refused.
for _ in 1 2 3 4 5; do
  expect 3 "$swmail" put "$work/random.bin" --to "127.0.0.1:$port" "${ids[@]}"
done
grep -q "^refused connection from 127.0.0.1" "$work/serve.log" || fail "no refusal logged"
grep -Eq "^$stamp declined \(not in --allow\) 0 bytes $times$" "$work/serve.log" \
  || fail "no declined log line"
[ "$(ls "$work/in" | wc -l)" -eq 2 ] || fail "a declined put was stored"
kill -INT "$server_pid"
wait "$server_pid" || fail "serve did not exit cleanly"
server_pid=""

# A network admits its peers; an IPv4 one also their IPv4-mapped IPv6 form.
rm -f "$work/serve.log"  # a new server must not be read from the last one's log
"$swmail" serve --port 0 "${ids[@]}" --out "$work/in" --allow 10.0.0.0/8 --allow 127.0.0.0/8 --bind 127.0.0.1 \
  >"$work/serve.log" 2>&1 &
server_pid=$!
wait_for "$work/serve.log" '^listening on port'
port=$(awk '/^listening on port/ {print $4}' "$work/serve.log")
"$swmail" put "$work/random.bin" --to "127.0.0.1:$port" "${ids[@]}" 2>/dev/null || fail "the network did not admit its peer"
[ "$(ls "$work/in" | wc -l)" -eq 3 ] || fail "the admitted put was not stored"
kill -INT "$server_pid"
wait "$server_pid" || fail "serve did not exit cleanly"
server_pid=""

# A rule or port that cannot be meant is a bad command line, not a server that refuses everyone.
for bad in "--allow 127.0.0.l" "--allow 10.1.2.3/8" "--allow ::1/129" "--allow 10.0.0.0/"; do
  expect 2 "$swmail" serve --port 0 "${ids[@]}" --out "$work/in" $bad
  grep -q "neither a numeric address nor a network" "$work/err.txt" || fail "$bad said: $(cat "$work/err.txt")"
done
for bad in 70000 -1; do
  expect 2 "$swmail" serve --port "$bad" "${ids[@]}" --out "$work/in"
done
# Identifiers kept out of the process list: from an owner-only file, or from the environment.
rm -f "$work/serve.log"  # a new server must not be read from the last one's log
SWMAIL_CLIENT_ID=STORE-0042 SWMAIL_SERVER_ID=HEADOFFICE "$swmail" serve --port 0 --out "$work/in" --bind 127.0.0.1 \
  >"$work/serve.log" 2>&1 &
server_pid=$!
wait_for "$work/serve.log" '^listening on port'
port=$(awk '/^listening on port/ {print $4}' "$work/serve.log")
printf '# the pair of this store\nclient-id=STORE-0042\r\nserver-id=HEADOFFICE\n' > "$work/ids"
chmod 600 "$work/ids"
expect 0 "$swmail" put "$work/random.bin" --to "127.0.0.1:$port" --ids-file "$work/ids"
[ "$(ls "$work/in" | wc -l)" -eq 4 ] || fail "the put with --ids-file was not stored"
SWMAIL_SERVER_ID=HEADOFFICE expect 0 "$swmail" get --from "127.0.0.1:$port" --client-id STORE-0042 -o "$work/got.bin"
# The command line comes first: a wrong identifier there is not overridden by the file.
expect 3 "$swmail" put "$work/random.bin" --to "127.0.0.1:$port" --ids-file "$work/ids" --client-id OTHER
kill -INT "$server_pid"
wait "$server_pid" || fail "serve did not exit cleanly"
server_pid=""
chmod 644 "$work/ids"
expect 2 "$swmail" put "$work/random.bin" --to "127.0.0.1:$port" --ids-file "$work/ids"
grep -q "can be read by others" "$work/err.txt" || fail "a readable ids file: $(cat "$work/err.txt")"
printf 'client=STORE-0042\n' > "$work/ids2"
chmod 600 "$work/ids2"
expect 2 "$swmail" put "$work/random.bin" --to "127.0.0.1:$port" --ids-file "$work/ids2"
grep -q "ids2:1: expected client-id=" "$work/err.txt" || fail "a bad ids line: $(cat "$work/err.txt")"
expect 2 env -u SWMAIL_CLIENT_ID -u SWMAIL_SERVER_ID "$swmail" put "$work/random.bin" --to "127.0.0.1:$port" --server-id S
grep -q "no identifier for --client-id: give --client-id, --ids-file or SWMAIL_CLIENT_ID" "$work/err.txt" \
  || fail "missing identifier: $(cat "$work/err.txt")"
# --reuse-port: two servers share one port, each put stored once by one of them; without it the second
# cannot listen there.
mkdir -p "$work/r1" "$work/r2"
"$swmail" serve --port 0 "${ids[@]}" --out "$work/r1" --bind 127.0.0.1 --reuse-port >"$work/r1.log" 2>&1 &
pids+=($!)
wait_for "$work/r1.log" '^listening on port'
port=$(awk '/^listening on port/ {print $4}' "$work/r1.log")
"$swmail" serve --port "$port" "${ids[@]}" --out "$work/r2" --bind 127.0.0.1 --reuse-port >"$work/r2.log" 2>&1 &
pids+=($!)
wait_for "$work/r2.log" '^listening on port'
for _ in $(seq 1 20); do expect 0 "$swmail" put "$work/random.bin" --to "127.0.0.1:$port" "${ids[@]}"; done
[ $(($(ls "$work/r1" | wc -l) + $(ls "$work/r2" | wc -l))) -eq 20 ] || fail "20 puts to two servers sharing a port"
expect 1 "$swmail" serve --port "$port" "${ids[@]}" --out "$work/r2" --bind 127.0.0.1
grep -q "cannot listen on port $port" "$work/err.txt" || fail "a shared port taken without --reuse-port"
echo "sync tool test passed"
