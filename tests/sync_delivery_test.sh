#!/usr/bin/env bash
# A put counts as delivered only when the server took it: puts against servers that read part of the data,
# reset the connection, or cannot store what arrived (a full file system) fail with exit 1 and a message.
# Usage: sync_delivery_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
swmail="$1/swmail"
peer="$2/tests/peers/sync_peer.py"
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"
fail_details() {
  [ -f "$work/serve.log" ] && sed 's/^/  serve: /' "$work/serve.log" >&2
}
ids=(--client-id STORE-0042 --server-id HEADOFFICE)
client_check=$("$swmail" checksum STORE-0042)
server_check=$("$swmail" checksum HEADOFFICE)

# start_peer MODE [ARG]: a misbehaving server; sets $port.
start_peer() {
  rm -f "$work/peer.port"  # an earlier peer's port must not be taken for this one's
  python3 "$peer" "$1" "$client_check" "$server_check" "${2:-}" >"$work/peer.port" 2>"$work/peer.err" &
  pids+=($!)
  wait_for "$work/peer.port" '^[0-9]'
  port=$(head -1 "$work/peer.port")
}

head -c 8000000 /dev/urandom >"$work/big.bin"

# A server that reads 100 KB and closes, and one that takes the whole frame and then resets: not delivered.
start_peer read-then-close 100000
expect 1 "$swmail" put "$work/big.bin" --to "127.0.0.1:$port" "${ids[@]}" --timeout 10
# (The system's buffers may take the whole frame before the peer closes: then the close is a reset.)
grep -Eq "before all the data was sent|did not take the data" "$work/err.txt" ||
  fail "no text for a put cut short: $(cat "$work/err.txt")"
grep -q "^put " "$work/err.txt" && fail "a put cut short was reported as done"

start_peer take-then-reset
expect 1 "$swmail" put "$work/big.bin" --to "127.0.0.1:$port" "${ids[@]}" --timeout 10
grep -q "did not take the data" "$work/err.txt" || fail "no text for a reset put: $(cat "$work/err.txt")"

# The same peer closing in order after the whole frame: that is a delivered put.
start_peer take-then-close
expect 0 "$swmail" put "$work/big.bin" --to "127.0.0.1:$port" "${ids[@]}" --timeout 10

# The real server with its output folder on a full file system (a small tmpfs in a private mount namespace;
# a user namespace where the test does not run as root).
if unshare -rm --propagation private true 2>/dev/null; then
  mkdir "$work/full"
  unshare -rm --propagation private sh -c \
    'mount -t tmpfs -o size=1m tmpfs "$1" && shift && exec "$@"' sh "$work/full" \
    "$swmail" serve --port 0 "${ids[@]}" --out "$work/full" --bind 127.0.0.1 --timeout 10 \
    >"$work/serve.log" 2>&1 &
  pids+=($!)
  wait_for "$work/serve.log" '^listening on port'
  port=$(awk '/^listening on port/ {print $4}' "$work/serve.log")
  head -c 200000 /dev/urandom >"$work/small.bin"
  expect 0 "$swmail" put "$work/small.bin" --to "127.0.0.1:$port" "${ids[@]}"
  expect 1 "$swmail" put "$work/big.bin" --to "127.0.0.1:$port" "${ids[@]}"
  grep -q "did not take the data" "$work/err.txt" || fail "no text for a put the server could not store"
  grep -q "No space left on device" "$work/serve.log" || fail "the server did not report the full disk"
  # The server goes on serving: a small put still fits.
  expect 0 "$swmail" put "$work/small.bin" --to "127.0.0.1:$port" "${ids[@]}"
else
  echo "no mount namespace here: the full file system case was skipped"
fi
# A get that ends without a whole reply says why, and only a wrong checksum counts as a refused handshake.
start_peer ret-truncated
expect 1 "$swmail" get --from "127.0.0.1:$port" "${ids[@]}" -o "$work/no-get" --timeout 10
grep -q "before the whole reply arrived (0 of 10 bytes)" "$work/err.txt" || fail "truncated RET: $(cat "$work/err.txt")"
start_peer ret-extra 00
expect 1 "$swmail" get --from "127.0.0.1:$port" "${ids[@]}" -o "$work/no-get" --timeout 10
grep -q "more bytes than its frame announced" "$work/err.txt" || fail "RET with extra bytes: $(cat "$work/err.txt")"
for job in get put; do
  start_peer close-after-rsp
  if [ $job = get ]; then
    expect 1 "$swmail" get --from "127.0.0.1:$port" "${ids[@]}" -o "$work/no-get" --timeout 10
  else
    expect 1 "$swmail" put "$work/big.bin" --to "127.0.0.1:$port" "${ids[@]}" --timeout 10
  fi
  # Which of its steps the close meets depends on timing; each says so, and none is a refusal.
  grep -Eq "right after the handshake|without replying|instead of replying|before all the data|did not take" \
    "$work/err.txt" || fail "$job closed after RSP: $(cat "$work/err.txt")"
done
start_peer split-rsp
expect 1 "$swmail" get --from "127.0.0.1:$port" "${ids[@]}" -o "$work/no-get" --timeout 10
[ ! -e "$work/no-get" ] || fail "a failed get left its output"

# A server whose source file is missing would fail every get: it does not start.
mkdir -p "$work/in2"
expect 5 "$swmail" serve --port 0 "${ids[@]}" --out "$work/in2" --source "$work/no-such-source"
grep -q "cannot read the --source file '$work/no-such-source': No such file or directory" "$work/err.txt" \
  || fail "missing source: $(cat "$work/err.txt")"

# Received files hold a store's business data: owner-only unless --mode says otherwise (the umask aside).
for mode in default 0640; do
  rm -rf "$work/in3" && mkdir -p "$work/in3"
  rm -f "$work/serve.log"  # a new server must not be read from the last one's log
  extra=()
  [ "$mode" = default ] || extra=(--mode "$mode")
  (umask 0002 && exec "$swmail" serve --port 0 "${ids[@]}" --out "$work/in3" --bind 127.0.0.1 "${extra[@]}" \
    >"$work/serve.log" 2>&1) &
  pids+=($!)
  wait_for "$work/serve.log" '^listening on port'
  port=$(awk '/^listening on port/ {print $4}' "$work/serve.log")
  expect 0 "$swmail" put "$work/big.bin" --to "127.0.0.1:$port" "${ids[@]}"
  want=600
  [ "$mode" = default ] || want=640
  got=$(stat -c %a "$work/in3"/received-*.bin)
  [ "$got" = "$want" ] || fail "a received file has mode $got with --mode $mode, not $want"
  kill -TERM "${pids[-1]}"
done
expect 2 "$swmail" serve --port 0 "${ids[@]}" --out "$work/in3" --mode 0999
expect 2 "$swmail" serve --port 0 "${ids[@]}" --out "$work/in3" --mode rw
echo "sync delivery test passed"
