#!/usr/bin/env bash
# One client that connects and stays silent (and comes back whenever it is dropped) must not lock honest
# clients out; --retry tries refused connections again; --max-time bounds one exchange.
# Usage: sync_contention_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
swmail="$1/swmail"
peers="$2/tests/peers"
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"
fail_details() {
  [ -f "$work/serve.log" ] && tail -20 "$work/serve.log" | sed 's/^/  serve: /' >&2
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ids=(--client-id STORE-0042 --server-id HEADOFFICE)
now() { date +%s.%N; }

# --retry: a put started before its server is up gets through once the server listens.
port=$(free_port)
mkdir "$work/in"
("$swmail" put "$peers/hog.py" --to "127.0.0.1:$port" "${ids[@]}" --retry 6 >"$work/late.out" 2>&1
 echo "exit $?" >>"$work/late.out") &
pids+=($!)
sleep 0.6
"$swmail" serve --port "$port" "${ids[@]}" --out "$work/in" --bind 127.0.0.1 --handshake-timeout 0.5 \
  --timeout 30 >"$work/serve.log" 2>&1 &
pids+=($!)
wait_for "$work/late.out" '^exit'
grep -q '^exit 0' "$work/late.out" || { cat "$work/late.out" >&2; fail "a put that retried did not get through"; }
grep -q 'trying again in' "$work/late.out" || fail "the refused put did not say it tried again"

# Without --retry a refused connection fails at once; with it, each try is reported and the last fails.
dead=$(free_port)
expect 1 "$swmail" put "$peers/hog.py" --to "127.0.0.1:$dead" "${ids[@]}"
grep -q 'trying again' "$work/err.txt" && fail "retried without --retry"
expect 1 "$swmail" put "$peers/hog.py" --to "127.0.0.1:$dead" "${ids[@]}" --retry 2
[ "$(grep -c 'trying again in' "$work/err.txt")" -eq 2 ] || fail "expected two retries: $(cat "$work/err.txt")"
expect 2 "$swmail" put "$peers/hog.py" --to "127.0.0.1:$dead" "${ids[@]}" --retry -1

# A hog holds the server with silent connections for 40 s at most; 30 honest puts all get through.
head -c 100000 /dev/urandom >"$work/data.bin"
python3 "$peers/hog.py" "$port" 40 >"$work/hog.out" &
hog=$!
pids+=($hog)
sleep 0.3
start=$(now)
for i in $(seq 1 30); do
  expect 0 "$swmail" put "$work/data.bin" --to "127.0.0.1:$port" "${ids[@]}" --retry 5 --timeout 30
done
end=$(now)
kill "$hog" 2>/dev/null || true
[ "$(ls "$work/in" | wc -l)" -eq 31 ] || fail "expected 31 stored puts, found $(ls "$work/in" | wc -l)"
grep -q 'sent no challenge within 0.5 s' "$work/serve.log" || fail "the hog was never dropped"
echo "30 honest puts under a hog: $(awk "BEGIN {print $end - $start}") s, hog dropped $(grep -c 'sent no challenge' "$work/serve.log") times"

# A client that sends GET after GET without reading: the second GET, while the first reply is still going
# out, ends its connection, and the server goes on serving.
head -c 3000000 /dev/urandom >"$work/source.bin"
"$swmail" serve --port 0 "${ids[@]}" --out "$work/in" --bind 127.0.0.1 --source "$work/source.bin" \
  >"$work/serve2.log" 2>&1 &
pids+=($!)
wait_for "$work/serve2.log" '^listening on port'
port2=$(awk '/^listening on port/ {print $4}' "$work/serve2.log")
flood=$(python3 "$peers/get_flood.py" "$port2" "$("$swmail" checksum STORE-0042)" \
  "$("$swmail" checksum HEADOFFICE)" 10)
case "$flood" in dropped*) ;; *) fail "a GET flood was not stopped: $flood" ;; esac
expect 0 "$swmail" get --from "127.0.0.1:$port2" "${ids[@]}" -o "$work/got.bin"
cmp -s "$work/got.bin" "$work/source.bin" || fail "the get after a flood returned other data"

# --max-time: a server that drips one byte every 0.2 s never trips the idle timeout, but the limit holds.
python3 "$peers/sync_peer.py" ret-drip "$("$swmail" checksum STORE-0042)" "$("$swmail" checksum HEADOFFICE)" \
  >"$work/peer.port" &
pids+=($!)
wait_for "$work/peer.port" '^[0-9]'
start=$(now)
expect 4 "$swmail" get --from "127.0.0.1:$(head -1 "$work/peer.port")" "${ids[@]}" -o "$work/got" --timeout 2 \
  --max-time 1
grep -q 'took longer than its limit of 1 s' "$work/err.txt" || fail "no text for the limit: $(cat "$work/err.txt")"
awk "BEGIN {exit !($(now) - $start < 3)}" || fail "--max-time did not end the get in time"
[ ! -e "$work/got" ] || fail "a get cut by --max-time left its output"
# --retry: a put that times out in a busy server's queue, before anything of it was sent, tries again and
# gets through once the exchange is free.
"$swmail" serve --port 0 "${ids[@]}" --out "$work/in" --bind 127.0.0.1 --max-connections 1 \
  >"$work/serve3.log" 2>&1 &
pids+=($!)
wait_for "$work/serve3.log" '^listening on port'
port3=$(awk '/^listening on port/ {print $4}' "$work/serve3.log")
python3 -c '
import socket, struct, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"CLG" + struct.pack(">ii", 4, int(sys.argv[2])))
got = b""
while len(got) < 11:
    got += s.recv(11 - len(got))
print("holding", flush=True)
time.sleep(3)
s.close()' "$port3" "$("$swmail" checksum HEADOFFICE)" >"$work/holder.out" &
pids+=($!)
wait_for "$work/holder.out" '^holding'
before=$(ls "$work/in" | wc -l)
expect 0 "$swmail" put "$work/data.bin" --to "127.0.0.1:$port3" "${ids[@]}" --timeout 1 --retry 5
grep -q 'trying again in' "$work/err.txt" || fail "the put kept waiting in the queue did not try again"
[ "$(ls "$work/in" | wc -l)" -eq $((before + 1)) ] || fail "the retried put was not stored once"
grep -q 'dropped (queue timeout)\|gave up in the queue' "$work/serve3.log" || fail "no log of the wait given up"
echo "sync contention test passed"
