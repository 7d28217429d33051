#!/usr/bin/env bash
# The main job on its embedded default: a sample file compressed and decompressed through the swmail tool.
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
