#!/usr/bin/env bash
# swmail mail send: tagged data mails (--auth-key), subjects that would not read back, and an interrupted
# send that tells its user how to free the receiver.
set -euo pipefail
tool="$1/swmail"
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"
store() { "$tool" --registry "$work/store.db" --work-dir "$work/store-work" "$@"; }
hq() { "$tool" --registry "$work/hq.db" --work-dir "$work/hq-work" "$@"; }
inbox="$work/po/hq@example.test"
mails() { find "$inbox/new" "$inbox/cur" -type f | wc -l; }
send() { store mail send "$work/data.bin" --to hq@example.test --sender-id 42 --no-compress "$@"; }

store programs add Store --post-office "$work/po" --address store1@example.test > /dev/null
hq programs add HQ --post-office "$work/po" --address hq@example.test > /dev/null
head -c 1100000 /dev/urandom > "$work/data.bin"

# Tagged: every mail carries the header, whose tag an outside HMAC-SHA-256 over the same bytes confirms.
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$work/key"
chmod 600 "$work/key"
expect 0 send --data-version 7.5 --pace 0 --auth-key "$work/key"
[ "$(mails)" -eq 3 ] || fail "tagged send posted $(mails) mails"
python3 - "$inbox" "$work/key" <<'PY'
import email.policy, hashlib, hmac, mailbox, struct, sys
box = mailbox.Maildir(sys.argv[1], factory=None, create=False)
key = open(sys.argv[2], 'rb').read()
for k in box.keys():
    m = email.message_from_bytes(box.get_message(k).as_bytes(), policy=email.policy.default)
    subject = str(m['Subject']).encode()
    data = next(m.iter_attachments()).get_content()
    label = b'SWMail data mail tag v1\0'
    want = 'v1 ' + hmac.new(key, label + struct.pack('>Q', len(subject)) + subject + data, hashlib.sha256).hexdigest()
    assert str(m['X-SWMail-Tag']).strip() == want, (m['X-SWMail-Tag'], want)
PY
hq mail drop "$(hq mail pending --json | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["guid"])')" > /dev/null
# A key others may read is refused before anything is sent, and so is a key that is too short.
chmod 644 "$work/key"
expect 1 send --data-version 7.5 --pace 0 --auth-key "$work/key"
grep -q 'chmod 600' "$work/err.txt" || fail "no fix named: $(cat "$work/err.txt")"
printf 'short\n' > "$work/short" && chmod 600 "$work/short"
expect 1 send --data-version 7.5 --pace 0 --auth-key "$work/short"
grep -q 'fewer than 16' "$work/err.txt" || fail "short key: $(cat "$work/err.txt")"
[ "$(mails)" -eq 0 ] || fail "a refused key still sent mail"

# Versions that would not read back from the subject: refused, nothing sent.
for version in '{V}' '7(1/1)' 'a-ID0001-b'; do
  expect 1 send --data-version "$version" --pace 0
  grep -q 'would not read back' "$work/err.txt" || fail "$version: $(cat "$work/err.txt")"
done
[ "$(mails)" -eq 0 ] || fail "a refused version still sent mail"

# The pace is a wait between parts: none after the last one (three parts, two waits; one part, none).
expect 0 send --data-version 7.5 --pace 0.001 -v
[ "$(grep -c '^waiting 0.001 s before the next part (--pace)$' "$work/err.txt")" -eq 2 ] \
  || fail "three parts: $(cat "$work/err.txt")"
head -c 1000 /dev/urandom > "$work/small.bin"
expect 0 store mail send "$work/small.bin" --to hq@example.test --sender-id 42 --data-version 7.5 --pace 0.001 -v
grep -q 'before the next part' "$work/err.txt" && fail "one part waited: $(cat "$work/err.txt")"
hq mail retrieve --sender-id 42 --no-compress -o "$work/three.bin" 2> /dev/null
hq mail retrieve --sender-id 42 -o "$work/one.bin" 2> /dev/null
cmp -s "$work/three.bin" "$work/data.bin" && cmp -s "$work/one.bin" "$work/small.bin" || fail "paced sends differ"

# Interrupted after the first part: the tool names the transfer to drop on the other side, exits 130.
for signal in INT TERM; do
  # The tool itself in the background (not a shell function, whose shell would take the signal).
  "$tool" --registry "$work/store.db" --work-dir "$work/store-work" mail send "$work/data.bin" \
    --to hq@example.test --sender-id 42 --no-compress --data-version 7.5 --pace 30 2> "$work/int.err" &
  pid=$!
  pids+=("$pid")
  wait_for "$work/int.err" '^Mail posted: '
  kill -s "$signal" "$pid"
  rc=0
  wait "$pid" || rc=$?
  [ "$rc" -eq 130 ] || fail "SIG$signal: exit $rc: $(cat "$work/int.err")"
  guid=$(sed -n 's/^Mail posted: SWEv7\.5-ID0042-\({[^}]*}\)(1\/3)$/\1/p' "$work/int.err")
  [ -n "$guid" ] || fail "no posted subject: $(cat "$work/int.err")"
  grep -q "incomplete transfer that blocks this sender" "$work/int.err" || fail "SIG$signal: $(cat "$work/int.err")"
  grep -qF "swmail mail drop $guid" "$work/int.err" || fail "SIG$signal: no drop named: $(cat "$work/int.err")"
  hq mail drop "$guid" > "$work/drop.out"
  grep -q '^removed 1 mail of transfer' "$work/drop.out" || fail "drop: $(cat "$work/drop.out")"
done
echo "mail send tool: all passed"
