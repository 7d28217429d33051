#!/usr/bin/env bash
# What swmail put shows of its progress: the phases that happen, counted in bytes of the file (not of the
# compressed data that travels); one line per phase and per tenth in a pipe; a bar with the rate on a
# terminal (run under script(1), which gives it one).
# Usage: put_progress_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
swmail="$1/swmail"
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"
fail_details() { [ -f "$work/serve.log" ] && sed 's/^/  serve: /' "$work/serve.log" >&2; }
ids=(--client-id STORE-0042 --server-id HEADOFFICE)

mkdir "$work/in"
"$swmail" serve --port 0 --bind 127.0.0.1 "${ids[@]}" --out "$work/in" > "$work/serve.log" 2>&1 &
pids+=($!)
wait_for "$work/serve.log" '^listening on port'
port=$(awk '/^listening on port/ {print $4; exit}' "$work/serve.log")
put() { "$swmail" put "$1" --to "127.0.0.1:$port" "${ids[@]}" "${@:2}"; }

# A file that compresses to a small part of itself: every count must be of the file's 6.7 MiB.
seq 1 1000000 > "$work/sales.csv"
size=$(stat -c %s "$work/sales.csv")
[ "$size" -eq 6888896 ] || fail "unexpected test file size $size"

# In a pipe: the compressing, then the sending in tenths, then the closing line; no empty counts.
put "$work/sales.csv" 2> "$work/pipe.txt" || fail "put failed: $(cat "$work/pipe.txt")"
expected="compressing 6.6 MiB"
for tenth in 10 20 30 40 50 60 70 80 90 100; do
  expected+=$'\n'"sending $tenth% "
done
got=$(sed -E 's/^(sending [0-9]+% ).*/\1/' "$work/pipe.txt" | grep -v '^put ')
# A small compressed payload goes out in few writes: some tenths may be passed over, never shown twice.
[ "$(head -n 1 <<< "$got")" = "compressing 6.6 MiB" ] || fail "pipe, first line: $(cat "$work/pipe.txt")"
[ "$(tail -n 1 <<< "$got")" = "sending 100% " ] || fail "pipe, last phase line: $(cat "$work/pipe.txt")"
sort -u <<< "$got" | cmp -s - <(sort <<< "$got") || fail "a line shown twice: $(cat "$work/pipe.txt")"
grep -vxFf <(echo "$expected") <<< "$got" && fail "unexpected lines in a pipe: $(cat "$work/pipe.txt")"
grep -q "^sending 100% (6.6 MiB of 6.6 MiB)$" "$work/pipe.txt" || fail "not counted in the file's bytes"
grep -q "^put $size bytes to 127.0.0.1:$port$" "$work/pipe.txt" || fail "no closing line: $(cat "$work/pipe.txt")"
grep -qE "Receiving|0/0" "$work/pipe.txt" && fail "the handshake or empty counts shown: $(cat "$work/pipe.txt")"

# A one-byte file: the same phases, the rest of the tenths passed over.
printf x > "$work/one.bin"
put "$work/one.bin" 2> "$work/one.txt" || fail "put of one byte failed"
[ "$(cat "$work/one.txt")" = "compressing 1 B
sending 100% (1 B of 1 B)
put 1 bytes to 127.0.0.1:$port" ] || fail "one byte: $(cat "$work/one.txt")"

# Quiet: nothing.
put "$work/sales.csv" -q 2> "$work/quiet.txt" || fail "quiet put failed"
[ ! -s "$work/quiet.txt" ] || fail "quiet put said: $(cat "$work/quiet.txt")"

# On a terminal: the bar redrawn in place, ending at the file's size with the time it took and the rate.
script -qfec "$(printf '%q ' "$swmail" put "$work/sales.csv" --to "127.0.0.1:$port" "${ids[@]}")" /dev/null \
  < /dev/null > "$work/tty.txt" || fail "put on a terminal failed: $(cat "$work/tty.txt")"
tr '\r' '\n' < "$work/tty.txt" | sed 's/\x1b\[K//g' > "$work/tty-lines.txt"
grep -q "^Compressing 6.6 MiB...$" "$work/tty-lines.txt" || fail "terminal: no compressing: $(cat "$work/tty-lines.txt")"
grep -qE "^Sending \[#{30}\] 100%  6.6 MiB of 6.6 MiB  in [0-9.]+ s  [0-9.]+ [KMG]?i?B/s$" "$work/tty-lines.txt" \
  || fail "terminal: no final bar with the rate: $(cat "$work/tty-lines.txt")"
grep -qE "Receiving|0/0" "$work/tty-lines.txt" && fail "terminal: the handshake shown: $(cat "$work/tty-lines.txt")"
[ "$(ls "$work/in" | wc -l)" -eq 4 ] || fail "not every put was stored"
echo "put progress: phases in the file's bytes, tenths in a pipe, a bar with the rate on a terminal"
