#!/usr/bin/env bash
# swmail serve / put / get with TLS between processes on loopback, swmail tls fingerprint, and a peer of our
# own in Python (its ssl module) speaking the frames inside TLS.
# Usage: sync_tls_tool_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
swmail="$1/swmail"
src="$2"
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"
fail_details() {
  for log in "$work"/*.log; do [ -f "$log" ] && sed "s|^|  $(basename "$log"): |" "$log" >&2; done
}
# serve LOG ARGS...: starts a server in the background and waits for its listening lines.
serve() {
  local log=$1
  shift
  "$swmail" serve "${ids[@]}" --timeout 5 "$@" >"$work/$log" 2>&1 &
  pids+=($!)
  wait_for "$work/$log" '^listening on port'
}
ids=(--client-id STORE-0042 --server-id HEADOFFICE)
c="$work/certs"
bash "$src/tests/make_test_certs.sh" "$c"

# The pin printed is the one openssl prints.
pin=$("$swmail" tls fingerprint "$c/server.pem")
[ "$pin" = "$(openssl x509 -in "$c/server.pem" -noout -fingerprint -sha256 | cut -d= -f2)" ] ||
  fail "fingerprint $pin differs from openssl's"
expect 5 "$swmail" tls fingerprint "$work/none.pem"
expect 5 "$swmail" tls fingerprint "$c/server.key"

# TLS options that make no sense alone are refused before anything runs: no silent clear text.
expect 2 "$swmail" put "$c/ca.pem" --to 127.0.0.1:1 "${ids[@]}" --tls-pin "$pin"
expect 2 "$swmail" put "$c/ca.pem" --to 127.0.0.1:1 "${ids[@]}" --tls-ca "$c/ca.pem"
expect 2 "$swmail" put "$c/ca.pem" --to 127.0.0.1:1 "${ids[@]}" --tls --tls-pin 12:34
expect 2 "$swmail" put "$c/ca.pem" --to 127.0.0.1:1 "${ids[@]}" --tls --tls-ca "$c/ca.pem" --tls-pin "$pin"
expect 2 "$swmail" get --from 127.0.0.1:1 -o "$work/x" "${ids[@]}" --tls --tls-cert "$c/client.pem"
expect 2 "$swmail" serve --port 0 "${ids[@]}" --out "$work" --tls-key "$c/server.key"
expect 2 "$swmail" serve --port 0 "${ids[@]}" --out "$work" --tls-port 0
cp "$c/server.key" "$work/open.key"
chmod 644 "$work/open.key"
expect 1 "$swmail" serve --port 0 "${ids[@]}" --out "$work" --tls-cert "$c/server.pem" --tls-key "$work/open.key"
grep -q "readable by its owner only" "$work/err.txt" "$work/out.txt" || fail "no word on the open key"

# A server clear on one port and TLS on another; puts and gets through both, verified by CA or by pin.
mkdir "$work/in"
head -c 1500000 /dev/urandom >"$work/random.bin"
seq 1 200000 >"$work/source.txt"
serve a.log --port 0 --out "$work/in" --source "$work/source.txt" --tls-cert "$c/server.pem" \
  --tls-key "$c/server.key" --tls-port 0
port=$(awk '/^listening on port/ {print $4}' "$work/a.log")
tls_port=$(awk '/^listening with TLS on port/ {print $6}' "$work/a.log")
[ -n "$tls_port" ] && [ "$tls_port" != "$port" ] || fail "no TLS port of its own"
expect 0 "$swmail" put "$work/random.bin" --to "localhost:$tls_port" "${ids[@]}" --tls --tls-ca "$c/ca.pem"
expect 0 "$swmail" put "$work/random.bin" --to "127.0.0.1:$tls_port" "${ids[@]}" --tls --tls-pin "$pin"
expect 0 "$swmail" put "$work/random.bin" --to "127.0.0.1:$port" "${ids[@]}"
[ "$(ls "$work/in" | wc -l)" -eq 3 ] || fail "expected three received files"
for f in "$work/in"/*; do cmp -s "$f" "$work/random.bin" || fail "$f differs from what was put"; done
expect 0 "$swmail" get --from "localhost:$tls_port" "${ids[@]}" --tls --tls-ca "$c/ca.pem" -o "$work/got.txt"
cmp -s "$work/got.txt" "$work/source.txt" || fail "get over TLS returned other data"

# Refusals say why, and leave nothing behind.
expect 1 "$swmail" get --from "127.0.0.1:$tls_port" "${ids[@]}" --tls --tls-pin \
  "$("$swmail" tls fingerprint "$c/self.pem")" -o "$work/no1" --retry 3
grep -q "not the pinned one" "$work/err.txt" || fail "no word on the wrong pin"
! grep -q "trying again" "$work/err.txt" || fail "a refused certificate was tried again"
[ ! -e "$work/no1" ] || fail "a refused get left its output file"
expect 1 "$swmail" put "$work/random.bin" --to "localhost:$tls_port" "${ids[@]}" --tls --tls-ca "$c/other-ca.pem"
grep -q "unable to get local issuer certificate" "$work/err.txt" || fail "no word on the unknown CA"
expect 1 "$swmail" put "$work/random.bin" --to "localhost:$port" "${ids[@]}" --tls --tls-ca "$c/ca.pem"
grep -q "during the handshake" "$work/err.txt" || fail "no word on TLS to the clear port"
[ "$(ls "$work/in" | wc -l)" -eq 3 ] || fail "a refused put was stored"
grep -Eq "^[0-9T:.-]+Z 127\.0\.0\.1 TLS failure \(.*unknown ca" "$work/a.log" || fail "the server did not log the refusals"

# The Python peer puts and gets through the TLS port.
server_sum=$("$swmail" checksum HEADOFFICE)
client_sum=$("$swmail" checksum STORE-0042)
"$swmail" compress "$work/random.bin" "$work/random.zst"
python3 "$src/tests/peers/tls_peer.py" put localhost "$tls_port" "$c/ca.pem" "$server_sum" "$client_sum" \
  "$work/random.zst" || fail "the Python peer's put failed"
for _ in $(seq 1 100); do [ "$(ls "$work/in" | wc -l)" -eq 4 ] && break; sleep 0.05; done
[ "$(ls "$work/in" | wc -l)" -eq 4 ] || fail "the Python peer's put was not stored"
[ "$(ls "$work/in" | xargs -I{} cmp -s "$work/in/{}" "$work/random.bin" && echo same)" ] ||
  fail "the Python peer's put differs"
python3 "$src/tests/peers/tls_peer.py" get localhost "$tls_port" "$c/ca.pem" "$server_sum" "$client_sum" \
  "$work/ret.zst" || fail "the Python peer's get failed"
"$swmail" decompress "$work/ret.zst" "$work/ret.txt"
cmp -s "$work/ret.txt" "$work/source.txt" || fail "the Python peer got other data"

# A server that requires a client certificate by its pin.
mkdir "$work/in2"
serve b.log --port 0 --out "$work/in2" --tls-cert "$c/server.pem" --tls-key "$c/server.key" \
  --tls-client-pin "$("$swmail" tls fingerprint "$c/client.pem")"
port_b=$(awk '/^listening on port/ {print $4}' "$work/b.log")
grep -q "^listening on port $port_b with TLS" "$work/b.log" || fail "no TLS on the main port"
expect 1 "$swmail" put "$work/random.bin" --to "localhost:$port_b" "${ids[@]}" --tls --tls-ca "$c/ca.pem"
grep -q "TLS: " "$work/err.txt" || fail "no TLS reason for the missing client certificate"
expect 0 "$swmail" put "$work/random.bin" --to "localhost:$port_b" "${ids[@]}" --tls --tls-ca "$c/ca.pem" \
  --tls-cert "$c/client.pem" --tls-key "$c/client.key"
[ "$(ls "$work/in2" | wc -l)" -eq 1 ] || fail "expected one file from the client with its certificate"
grep -q "peer did not return a certificate" "$work/b.log" || fail "the server did not say what was missing"

# swmail get and put against the Python peer as server.
seq 1 5000 >"$work/small.txt"
"$swmail" compress "$work/small.txt" "$work/small.zst"
python3 "$src/tests/peers/tls_peer.py" serve "$c/server.pem" "$c/server.key" "$work/py.port" "$server_sum" \
  "$client_sum" "$work/small.zst" "$work/unused" 2>"$work/py.log" &
pids+=($!)
for _ in $(seq 1 600); do [ -s "$work/py.port" ] && break; sleep 0.05; done
expect 0 "$swmail" get --from "localhost:$(cat "$work/py.port")" "${ids[@]}" --tls --tls-ca "$c/ca.pem" \
  -o "$work/py-got.txt"
cmp -s "$work/py-got.txt" "$work/small.txt" || fail "get from the Python peer returned other data"
rm -f "$work/py.port"
python3 "$src/tests/peers/tls_peer.py" serve "$c/server.pem" "$c/server.key" "$work/py.port" "$server_sum" \
  "$client_sum" "$work/unused" "$work/py-put.zst" 2>"$work/py.log" &
pids+=($!)
for _ in $(seq 1 600); do [ -s "$work/py.port" ] && break; sleep 0.05; done
expect 0 "$swmail" put "$work/small.txt" --to "localhost:$(cat "$work/py.port")" "${ids[@]}" --tls \
  --tls-pin "$pin"
wait "${pids[-1]}" || fail "the Python server failed: $(cat "$work/py.log")"
"$swmail" decompress "$work/py-put.zst" "$work/py-put.txt"
cmp -s "$work/py-put.txt" "$work/small.txt" || fail "the Python peer received other data"
echo "sync TLS tool test passed"
