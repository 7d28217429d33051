#!/usr/bin/env bash
# Connections that never identify themselves hold no exchange: with 200 silent sockets, 200 stalled TLS
# handshakes and a flood of TLS handshakes against one swmail serve, 20 honest puts in clear and 20 with TLS,
# all at once, succeed within their default timeout, each stored once. The log summarises the flood.
# Usage: sync_flood_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
swmail="$1/swmail"
src="$2"
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"
fail_details() {
  [ -f "$work/serve.log" ] && tail -30 "$work/serve.log" | sed 's/^/  serve: /' >&2
}
ids=(--client-id STORE-0042 --server-id HEADOFFICE)
c="$work/certs"
bash "$src/tests/make_test_certs.sh" "$c"
mkdir "$work/in"

"$swmail" serve --port 0 --tls-port 0 "${ids[@]}" --out "$work/in" --bind 127.0.0.1 \
  --tls-cert "$c/server.pem" --tls-key "$c/server.key" >"$work/serve.log" 2>&1 &
pids+=($!)
wait_for "$work/serve.log" '^listening with TLS on port'
port=$(awk '/^listening on port/ {print $4}' "$work/serve.log")
tls_port=$(awk '/^listening with TLS on port/ {print $6}' "$work/serve.log")

python3 "$src/tests/peers/flood.py" 127.0.0.1 "$port" "$tls_port" 25 >"$work/flood.out" 2>&1 &
pids+=($!)
wait_for "$work/flood.out" '^ready'
sleep 1  # the flood is under way

for i in $(seq 1 20); do
  head -c 100000 /dev/urandom >"$work/clear$i.bin"
  head -c 100000 /dev/urandom >"$work/tls$i.bin"
done
start=$(date +%s)
honest=()
for i in $(seq 1 20); do
  "$swmail" put "$work/clear$i.bin" --to "127.0.0.1:$port" "${ids[@]}" >"$work/clear$i.out" 2>&1 &
  honest+=($!)
  "$swmail" put "$work/tls$i.bin" --to "localhost:$tls_port" "${ids[@]}" --tls --tls-ca "$c/ca.pem" \
    >"$work/tls$i.out" 2>&1 &
  honest+=($!)
done
failed=0
for p in "${honest[@]}"; do wait "$p" || failed=$((failed + 1)); done
took=$(($(date +%s) - start))
[ "$failed" -eq 0 ] || { cat "$work"/clear*.out "$work"/tls*.out | grep -v '^put' | head -20 >&2;
  fail "$failed of 40 honest puts failed under the flood"; }
[ "$took" -lt 60 ] || fail "the honest puts took $took s"
# Each put stored once, byte for byte.
[ "$(ls "$work/in" | wc -l)" -eq 40 ] || fail "expected 40 stored files, found $(ls "$work/in" | wc -l)"
for i in $(seq 1 20); do
  for kind in clear tls; do
    n=0
    for f in "$work"/in/received-*.bin; do cmp -s "$f" "$work/$kind$i.bin" && n=$((n + 1)); done
    [ "$n" -eq 1 ] || fail "$kind put $i stored $n times"
  done
done
# The flood is summarised, not written a line per connection.
wait_for "$work/serve.log" "more like the above in 10 s: TLS failure"
wait_for "$work/serve.log" "more like the above in 10 s: dropped (handshake deadline)"
[ "$(wc -l <"$work/serve.log")" -lt 300 ] || fail "the flood took $(wc -l <"$work/serve.log") log lines"
echo "sync flood test passed (honest puts took $took s)"
