#!/usr/bin/env bash
# Where the tool writes what it received: regular files are replaced atomically, devices, FIFOs and links
# to them are written as streams, no set-user or set-group bit is copied, a link gives no mode, a folder
# that cannot be written is refused before anything is fetched, and an interrupted get leaves no
# temporary file behind.
# Usage: output_target_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
swmail="$1/swmail"
peer="$2/tests/peers/sync_peer.py"
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"
mode() { stat -c %a "$1"; }
umask 022
seq 1 50000 >"$work/plain.txt"
"$swmail" compress "$work/plain.txt" "$work/packed.zst" >/dev/null 2>&1

# A FIFO stays a FIFO and its reader gets the data.
mkfifo "$work/fifo"
cat "$work/fifo" >"$work/from-fifo" &
reader=$!
pids+=($reader)
expect 0 "$swmail" decompress --force "$work/packed.zst" "$work/fifo"
wait "$reader"
[ -p "$work/fifo" ] || fail "the FIFO was replaced"
cmp -s "$work/from-fifo" "$work/plain.txt" || fail "the FIFO's reader got other data"

# A link to standard output (here a pipe) writes to standard output; the link stays.
ln -s /proc/self/fd/1 "$work/stdout-link"
"$swmail" decompress --force "$work/packed.zst" "$work/stdout-link" 2>/dev/null | cat >"$work/from-link"
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "decompress through the link failed"
[ -L "$work/stdout-link" ] || fail "the link to standard output was replaced"
cmp -s "$work/from-link" "$work/plain.txt" || fail "standard output got other data through the link"

# A character device (a copy of /dev/null's node, where nodes can be made) stays a device.
if mknod "$work/null" c 1 3 2>/dev/null; then
  expect 0 "$swmail" decompress --force "$work/packed.zst" "$work/null"
  [ -c "$work/null" ] || fail "the device node was replaced by a regular file"
fi

# Set-user and set-group bits of an old target are not copied; its permission bits are.
echo old >"$work/tool"
chmod 6750 "$work/tool"
expect 0 "$swmail" decompress --force "$work/packed.zst" "$work/tool"
[ "$(mode "$work/tool")" = 750 ] || fail "expected mode 750, got $(mode "$work/tool")"
cmp -s "$work/tool" "$work/plain.txt" || fail "the regular target was not written"

# A link to a regular file gives no mode: it is replaced by a new file with the usual permissions, and the
# file it pointed to stays as it was.
echo secret >"$work/private"
chmod 4700 "$work/private"
ln -s "$work/private" "$work/link-to-private"
expect 0 "$swmail" decompress --force "$work/packed.zst" "$work/link-to-private"
[ "$(mode "$work/link-to-private")" = 644 ] || fail "a link's target gave its mode: $(mode "$work/link-to-private")"
[ "$(cat "$work/private")" = secret ] && [ "$(mode "$work/private")" = 4700 ] || fail "the link's target changed"

# Nothing else that is not a regular file is written over.
mkdir "$work/dir"
expect 5 "$swmail" decompress --force "$work/packed.zst" "$work/dir"

ids=(--client-id STORE-0042 --server-id HEADOFFICE)
checks=("$("$swmail" checksum STORE-0042)" "$("$swmail" checksum HEADOFFICE)")
# A get into a folder that does not exist is refused before it connects.
python3 "$peer" ret-drip "${checks[@]}" >"$work/peer.port" 2>/dev/null &
pids+=($!)
wait_for "$work/peer.port" '^[0-9]'
expect 5 "$swmail" get --from "127.0.0.1:$(head -1 "$work/peer.port")" "${ids[@]}" -o "$work/missing/got"
grep -q "Receiving" "$work/err.txt" && fail "the get connected before refusing its output"

# An interrupted get removes its temporary file (the same dripping server is still waiting).
mkdir "$work/target"
"$swmail" get --from "127.0.0.1:$(head -1 "$work/peer.port")" "${ids[@]}" -o "$work/target/got" \
  >/dev/null 2>&1 &
getter=$!
for _ in $(seq 1 100); do [ -n "$(ls -A "$work/target")" ] && break; sleep 0.05; done
[ -n "$(ls -A "$work/target")" ] || fail "no temporary file while the get runs"
kill -INT "$getter"
status=0
wait "$getter" || status=$?
[ "$status" -ne 0 ] || fail "an interrupted get exited 0"
[ -z "$(ls -A "$work/target")" ] || fail "an interrupted get left $(ls -A "$work/target")"
echo "output target test passed"
