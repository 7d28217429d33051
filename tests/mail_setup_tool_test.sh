#!/usr/bin/env bash
# swmail mail test through a local post office: the checklist, the exit status, the test message as Python's
# email module reads it, the application's program left as it was, and Ctrl-C ending the test cleanly.
set -euo pipefail
tool="$1/swmail"
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"
pid=
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
sw() { "$tool" --registry "$work/registry.db" --work-dir "$work/work" "$@"; }
inbox() { ls "$work/po/hq@example.test/new" | wc -l; }

sw -q programs add Store --post-office "$work/po" --address store1@example.test
sw -q programs add HQ --post-office "$work/po" --address hq@example.test

# Every step passes: plain lines when standard output is not a terminal.
out=$(sw mail test --to hq@example.test --message "Checking the set-up")
expected='Testing the mail set-up of the e-mail program "Store" with a message to hq@example.test
step 1 started: Establish network connection (MAPI)
step 1 passed: Establish network connection (MAPI)
step 2 started: Set-up e-mail program for transmission
step 2 passed: Set-up e-mail program for transmission
step 5 started: Log onto e-mail program
step 5 passed: Log onto e-mail program
step 6 started: Send test e-mail message
step 6 passed: Send test e-mail message
mail set-up test passed'
[ "$out" = "$expected" ] || fail "passing run said: $out"

python3 - "$work/po/hq@example.test/new" <<'PY'
import email, email.policy, os, sys
folder = sys.argv[1]
files = os.listdir(folder)
assert len(files) == 1, files
msg = email.message_from_binary_file(open(os.path.join(folder, files[0]), 'rb'), policy=email.policy.default)
assert msg['Subject'] == 'Norvale Shopwright Test Message', msg['Subject']
assert msg['From'] == 'store1@example.test' and msg['To'] == 'hq@example.test', (msg['From'], msg['To'])
body = msg.get_body(('plain',)).get_content()
assert body.replace('\r\n', '\n') == 'Checking the set-up\n\n', repr(body)
parts = list(msg.iter_attachments())
assert [p.get_filename() for p in parts] == ['Test data file'], [p.get_filename() for p in parts]
assert parts[0].get_content() in (b'', ''), parts[0].get_content()
PY
[ -f "$work/work/TestFile.txt" ] && [ ! -s "$work/work/TestFile.txt" ] || fail "the test file is not left empty"

# A failed step: its reason under it, the later steps listed as not run, exit status 1.
set +e
out=$(sw mail test --to nobody@example.test); rc=$?
set -e
[ $rc -eq 1 ] || fail "failed run exit $rc"
grep -q '^step 6 failed: Send test e-mail message$' <<< "$out" || fail "no failed step: $out"
grep -q '^  Unknown recipient: nobody@example.test$' <<< "$out" || fail "no reason: $out"
tail -1 <<< "$out" | grep -q '^mail set-up test failed$' || fail "no failed summary: $out"
# Quiet: the failed step and its reason only. Verbose: the session's own texts too, on standard error.
set +e
out=$(sw mail test -q --to nobody@example.test); rc=$?
set -e
[ $rc -eq 1 ] && [ "$out" = "step 6 failed: Send test e-mail message
  Unknown recipient: nobody@example.test" ] || fail "quiet failed run ($rc): $out"
[ -z "$(sw mail test -q --to hq@example.test 2>&1)" ] || fail "a quiet run that passes said something"
sw mail test -v --to hq@example.test 2> "$work/verbose.err" > /dev/null
grep -q '^Establishing new mail client MAPI session$' "$work/verbose.err" || fail "verbose: $(cat "$work/verbose.err")"
set +e
out=$(sw mail test --to hq@example.test --program Nowhere 2>&1); rc=$?
set -e
[ $rc -eq 1 ] && grep -q 'no e-mail program named "Nowhere"' <<< "$out" || fail "unknown program ($rc): $out"

# Another program than the default: tested and sent from, and the application's choice stays unset, so that
# it still follows the machine's default.
out=$(sw mail test --to hq@example.test --program hq)
tail -1 <<< "$out" | grep -q '^mail set-up test passed$' || fail "test of HQ: $out"
[ "$(ls "$work/po/hq@example.test/new" | wc -l)" -eq 4 ] || fail "the test of HQ sent nothing"
sw programs default HQ
grep -q '^HQ  \[default\]  \[host\]$' <<< "$(sw programs list)" || fail "the test pinned a program: $(sw programs list)"
sw programs default Store

# No mail layer at all: step 1 fails and nothing else runs.
set +e
out=$("$tool" --registry "$work/empty.db" --work-dir "$work/work" mail test --to hq@example.test 2> "$work/err"); rc=$?
set -e
[ $rc -eq 1 ] || fail "no mail layer exit $rc"
grep -q '^  MAPI library is not installed$' <<< "$out" || fail "no mail layer said: $out"
grep -q '^step 6 not run: Send test e-mail message$' <<< "$out" || fail "later steps not listed: $out"
grep -q "add one with 'swmail programs add'" "$work/err" || fail "no pointer at programs add: $(cat "$work/err")"

# Ctrl-C once step 1 has started: the test ends at its next check, before anything is sent, signed off.
before=$(inbox)
"$tool" --registry "$work/registry.db" --work-dir "$work/work" mail test --to hq@example.test --program HQ \
  > "$work/stop.out" 2> "$work/stop.err" &  # the tool itself, not a shell around it, gets the signal
pid=$!
for _ in $(seq 1 200); do
  grep -q 'step 1 started' "$work/stop.out" 2>/dev/null && break
  sleep 0.02
done
kill -INT "$pid"
set +e
wait "$pid"; rc=$?
set -e
pid=
[ $rc -eq 130 ] || fail "stopped run exit $rc: $(cat "$work/stop.out" "$work/stop.err")"
grep -q 'stopping the test after the current step' "$work/stop.err" || fail "no stop notice: $(cat "$work/stop.err")"
tail -1 "$work/stop.out" | grep -q '^mail set-up test stopped$' || fail "stopped run said: $(cat "$work/stop.out")"
grep -q '^step 6 started' "$work/stop.out" && fail "the stopped test went on to send"
[ "$(inbox)" -eq "$before" ] || fail "the stopped test sent a message"
grep -q '^Store  \[default\]  \[host\]$' <<< "$(sw programs list)" || fail "not switched back: $(sw programs list)"

echo "mail setup tool test passed"
