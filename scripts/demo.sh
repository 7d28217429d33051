#!/usr/bin/env bash
# The main job on its embedded default: a sample of store data compressed and decompressed, then put to a
# sync server on loopback and got back from it, all through the swmail tool.
set -euo pipefail
swmail=${1:-build/swmail}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The embedded sample: a few thousand lines of store data, made on the spot.
for i in $(seq 1 4000); do
  printf 'STORE-%04d;ITEM-%06d;QTY=%d;PRICE=%d.%02d;DESC=Sample article number %d\n' \
    $((i % 12)) "$i" $((i % 97)) $((i % 500)) $((i % 100)) "$i"
done > "$work/sample.txt"

"$swmail" compress "$work/sample.txt" "$work/sample.zst"
"$swmail" decompress "$work/sample.zst" "$work/sample.out"
cmp -s "$work/sample.txt" "$work/sample.out" || { echo "demo: round trip differs" >&2; exit 1; }
printf 'sample:       %9d bytes\n' "$(stat -c %s "$work/sample.txt")"
printf 'compressed:   %9d bytes\n' "$(stat -c %s "$work/sample.zst")"
printf 'decompressed: %9d bytes (identical)\n' "$(stat -c %s "$work/sample.out")"

# The sync transport: a server on loopback, a put to it and a get back from it.
mkdir "$work/received"
"$swmail" serve --port 0 --client-id DEMO-STORE --server-id DEMO-HQ --out "$work/received" \
  --source "$work/sample.txt" --bind 127.0.0.1 >"$work/serve.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 100); do grep -q '^listening on port' "$work/serve.log" && break; sleep 0.05; done
port=$(awk '/^listening on port/ {print $4}' "$work/serve.log")
[ -n "$port" ] || { echo "demo: the server did not start" >&2; cat "$work/serve.log" >&2; exit 1; }
"$swmail" put "$work/sample.txt" --to "127.0.0.1:$port" --client-id DEMO-STORE --server-id DEMO-HQ 2>/dev/null
"$swmail" get --from "127.0.0.1:$port" --client-id DEMO-STORE --server-id DEMO-HQ -o "$work/got.txt" 2>/dev/null
kill -INT "$server"
wait "$server" || true
cmp -s "$work/received"/received-*.bin "$work/sample.txt" || { echo "demo: the put differs" >&2; exit 1; }
cmp -s "$work/got.txt" "$work/sample.txt" || { echo "demo: the get differs" >&2; exit 1; }
printf 'put over TCP: %9d bytes stored by the server (identical)\n' "$(stat -c %s "$work"/received/received-*.bin)"
printf 'get over TCP: %9d bytes returned by the server (identical)\n' "$(stat -c %s "$work/got.txt")"
