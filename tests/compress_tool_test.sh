#!/usr/bin/env bash
# swmail compress / decompress: round trips through files and pipes, interplay with the zstd command, and
# a failing exit status with nothing left under the output name on bad input.
# Arguments: the build folder and the source folder.
set -euo pipefail
build=$1
tool="$build/swmail"
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"

head -c 3000000 /dev/urandom > "$work/random"
for i in $(seq 1 40000); do echo "line $i of a text that repeats itself"; done > "$work/text"
: > "$work/empty"

for name in random text empty; do
  "$tool" compress "$work/$name" "$work/$name.zst"
  zstd -q -t "$work/$name.zst" || fail "zstd cannot read the frame of $name"
  "$tool" decompress "$work/$name.zst" "$work/$name.out"
  cmp "$work/$name" "$work/$name.out" || fail "round trip of $name"
done

# Pipes in and out, and frames made by the zstd command (also without a content size).
"$tool" compress - - < "$work/text" | "$tool" decompress - - | cmp - "$work/text" || fail "pipe round trip"
zstd -q -c < "$work/text" | "$tool" decompress - "$work/from-zstd" && cmp "$work/from-zstd" "$work/text" \
  || fail "reading zstd's frame"
"$tool" compress --level 19 "$work/text" - | zstd -q -d -c | cmp - "$work/text" || fail "level 19"
# Any number of workers still makes one frame with its content size and checksum.
for threads in 0 1 4; do
  "$tool" compress --force --threads "$threads" "$work/random" "$work/threads.zst"
  zstd -lv "$work/threads.zst" 2>/dev/null | grep -q "Decompressed Size:.*(3000000 B)" || fail "size with $threads threads"
  zstd -q -d -c "$work/threads.zst" | cmp - "$work/random" || fail "round trip with $threads threads"
done

# An output file is replaced only with --force, only on success, and keeps its permissions.
echo "previous content" > "$work/kept"
chmod 640 "$work/kept"
"$tool" compress --force "$work/text" "$work/kept"
[ "$(stat -c %a "$work/kept")" = 640 ] || fail "permissions of a replaced file"
"$tool" decompress "$work/kept" - | cmp - "$work/text" || fail "replaced file content"

expect_failure() {  # expected-status message-pattern command...
  local want=$1 pattern=$2 status=0
  shift 2
  "$@" 2> "$work/stderr" || status=$?
  [ "$status" = "$want" ] || fail "'$*' exited with $status, expected $want"
  grep -q -- "$pattern" "$work/stderr" || fail "'$*' said: $(cat "$work/stderr")"
}

echo "previous content" > "$work/target"
expect_failure 1 "zstd data corrupted" "$tool" decompress --force "$work/text" "$work/target"
head -c 1000 "$work/random.zst" > "$work/cut.zst"
expect_failure 1 "zstd data truncated" "$tool" decompress --force "$work/cut.zst" "$work/target"
expect_failure 1 "zstd data truncated" "$tool" decompress --force "$work/empty" "$work/target"
expect_failure 1 "exceeds --max-size (1000 bytes)" "$tool" decompress --force --max-size 1000 "$work/text.zst" "$work/target"
# Damage found only at the very end, after all the output was made, still leaves nothing behind.
cp "$work/random.zst" "$work/bad-checksum.zst"
printf '\x00\x00\x00\x00' | dd of="$work/bad-checksum.zst" bs=1 seek=$(($(stat -c %s "$work/random.zst") - 4)) \
  conv=notrunc status=none
expect_failure 1 "zstd checksum mismatch" "$tool" decompress --force "$work/bad-checksum.zst" "$work/target"
expect_failure 1 "zstd checksum mismatch" "$tool" decompress --force - "$work/target" < "$work/bad-checksum.zst"
[ "$(cat "$work/target")" = "previous content" ] || fail "a failed run changed the output file"
expect_failure 5 "cannot open" "$tool" compress "$work/missing" "$work/target"
expect_failure 5 "missing-folder" "$tool" compress "$work/text" "$work/missing-folder/out"
expect_failure 2 "" "$tool" compress "$work/text"
expect_failure 2 "threads" "$tool" compress --threads -1 "$work/text" "$work/target"
# Refusals, as zstd's: an existing output without --force, the input as output, a terminal as output.
expect_failure 5 "already exists; use --force" "$tool" compress "$work/text" "$work/target"
expect_failure 5 "already exists; use --force" "$tool" decompress "$work/text.zst" "$work/target"
[ "$(cat "$work/target")" = "previous content" ] || fail "a refused run changed the output file"
ln -s "$work/text" "$work/link-to-text"
expect_failure 2 "is the input" "$tool" compress --force "$work/text" "$work/text"
expect_failure 2 "is the input" "$tool" compress --force "$work/text" "$work/link-to-text"
expect_failure 2 "is the input" "$tool" decompress --force - "$work/text.zst" < "$work/text.zst"
cmp "$work/text" "$work/from-zstd" || fail "a refused run changed its input"
if command -v script > /dev/null; then
  out=$(script -qec "'$tool' compress '$work/text' -" /dev/null 2>&1) && fail "compressed data went to a terminal"
  grep -q "standard output is a terminal" <<< "$out" || fail "terminal refusal said: $out"
  script -qec "'$tool' compress --force '$work/empty' -" /dev/null > /dev/null 2>&1 || fail "--force to a terminal"
fi
leftovers=$(find "$work" -name '.*.??????' | wc -l)
[ "$leftovers" = 0 ] || fail "temporary files left behind"
echo "compress tool: all checks passed"
