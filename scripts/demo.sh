#!/usr/bin/env bash
# The main job on its embedded default, through the swmail tool: a sample of store data compressed and
# decompressed, put to a sync server on loopback and got back from it, then sent by mail from one
# installation to another through a local post office and collected there. Every command is shown as it
# runs; $DEMO stands for the demo's temporary folder.
set -euo pipefail
swmail=${1:-build/swmail}
swmail=$(cd "$(dirname "$swmail")" && pwd)/$(basename "$swmail")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Shows a command as it runs: "who$ swmail ...", with the demo folder written as $DEMO.
show() {
  local who=$1 line
  shift
  line="swmail $*"
  printf '%s$ %s\n' "$who" "${line//$work/\$DEMO}"
}
run() { show "" "$@"; "$swmail" "$@"; }
# The two installations of the mail part: each its own registry and work folder.
store() { show store "$@"; SWMAIL_REGISTRY="$work/store.db" SWMAIL_WORK_DIR="$work/store" "$swmail" "$@"; }
hq() { show hq "$@"; SWMAIL_REGISTRY="$work/hq.db" SWMAIL_WORK_DIR="$work/hq" "$swmail" "$@"; }
same() {
  cmp -s "$1" "$2" || { echo "demo: ${2//$work/\$DEMO} differs from ${1//$work/\$DEMO}" >&2; exit 1; }
  printf '   %s: %d bytes, identical to the sample\n' "${2//$work/\$DEMO}" "$(stat -c %s "$2")"
}

# The embedded sample: store data, made on the spot.
for i in $(seq 1 12000); do
  printf 'STORE-%04d;ITEM-%06d;QTY=%d;PRICE=%d.%02d;DESC=Sample article number %d\n' \
    $((i % 12)) "$i" $((i % 97)) $((i % 500)) $((i % 100)) "$i"
done > "$work/sample.txt"
echo "DEMO=$work"
printf 'sample: $DEMO/sample.txt, %d bytes of store data\n' "$(stat -c %s "$work/sample.txt")"

echo
echo "== Compression (standard zstd frames)"
run compress "$work/sample.txt" "$work/sample.zst"
run decompress "$work/sample.zst" "$work/sample.out"
printf '   compressed to %d bytes\n' "$(stat -c %s "$work/sample.zst")"
same "$work/sample.txt" "$work/sample.out"

echo
echo "== TCP sync: a server on loopback, a put to it and a get back from it"
mkdir "$work/received"
show "" serve --port 0 --client-id DEMO-STORE --server-id DEMO-HQ --out "$work/received" \
  --source "$work/sample.txt" --bind 127.0.0.1 "&"
"$swmail" serve --port 0 --client-id DEMO-STORE --server-id DEMO-HQ --out "$work/received" \
  --source "$work/sample.txt" --bind 127.0.0.1 >"$work/serve.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 100); do grep -q '^listening on port' "$work/serve.log" && break; sleep 0.05; done
port=$(awk '/^listening on port/ {print $4}' "$work/serve.log")
[ -n "$port" ] || { echo "demo: the server did not start" >&2; cat "$work/serve.log" >&2; exit 1; }
run put "$work/sample.txt" --to "127.0.0.1:$port" --client-id DEMO-STORE --server-id DEMO-HQ 2>/dev/null
run get --from "127.0.0.1:$port" --client-id DEMO-STORE --server-id DEMO-HQ -o "$work/got.txt" 2>/dev/null
kill -INT "$server"
wait "$server" || true
same "$work/sample.txt" "$work/received"/received-*.bin
same "$work/sample.txt" "$work/got.txt"

echo
echo "== Data by mail: the store sends, the head office collects, through one post office in \$DEMO/po"
store programs add Store --post-office "$work/po" --address store1@example.test
hq programs add HQ --post-office "$work/po" --address hq@example.test
store mail send "$work/sample.txt" --to hq@example.test --data-version 7.5 --sender-id 42 --no-compress --pace 0
hq mail pending
hq mail retrieve --sender-id 42 --no-compress -o "$work/by-mail.txt" 2>&1
same "$work/sample.txt" "$work/by-mail.txt"
hq mail pending
echo "   (nothing left in the head office's mailbox)"
