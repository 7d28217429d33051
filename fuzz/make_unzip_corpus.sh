#!/usr/bin/env bash
# Makes the seed corpus of unzip_fuzz with the zstd command: a few valid frames (with and without a content
# size, with and without a checksum, two frames in a row, empty content), and truncated and damaged ones.
set -euo pipefail
out=${1:-$(dirname "$0")/corpus/unzip_fuzz}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
rm -f "$out"/*

printf 'A' > "$work/one"
for i in $(seq 1 300); do echo "item $i;price $((i * 7 % 113));stock $((i % 9))"; done > "$work/text"
head -c 3000 /dev/zero > "$work/zeros"
: > "$work/empty"

zstd -q -c "$work/one" > "$out/one-byte.zst"
zstd -q -c "$work/text" > "$out/text.zst"
zstd -q --no-check -c "$work/text" > "$out/text-no-checksum.zst"
zstd -q -c < "$work/text" > "$out/text-no-size.zst"
zstd -q -19 -c "$work/zeros" > "$out/zeros-19.zst"
zstd -q -c "$work/empty" > "$out/empty-content.zst"
cat "$out/one-byte.zst" "$out/text.zst" > "$out/two-frames.zst"

frame="$out/text.zst"
size=$(stat -c %s "$frame")
head -c 5 "$frame" > "$out/cut-header.bin"
head -c $((size / 2)) "$frame" > "$out/cut-middle.bin"
head -c $((size - 2)) "$frame" > "$out/cut-checksum.bin"
flip() {  # file offset output
  cp "$1" "$3"
  printf "$(printf '\\x%02x' $(( $(od -An -tu1 -j "$2" -N1 "$1") ^ 0x5a )))" |
    dd of="$3" bs=1 seek="$2" conv=notrunc status=none
}
flip "$frame" $((size - 1)) "$out/bad-checksum.bin"
flip "$frame" $((size / 2)) "$out/bad-block.bin"
flip "$frame" 4 "$out/bad-descriptor.bin"
printf 'not compressed at all' > "$out/plain.bin"
: > "$out/empty.bin"
ls -l "$out"
