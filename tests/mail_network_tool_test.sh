#!/usr/bin/env bash
# swmail programs add with mail servers, then swmail mail message through them; what arrived is read back
# with Python's imaplib. Needs root and the mail servers (as `make test` installs them); skips otherwise.
set -euo pipefail
tool="$1/swmail"
source_dir=$2
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/support/mail_servers.sh"
if ! have_mail_servers; then
  echo "skipped: the mail test servers need root and dovecot and postfix"
  exit 0
fi
start_mail_servers "$source_dir"
sw() { "$tool" --registry "$work/registry.db" --work-dir "$work/work" "$@"; }

printf 'secret1\n' > "$work/password"
chmod 600 "$work/password"
out=$(sw programs add "Store servers" --store "imaps://localhost:$((base + 993))" \
  --submit "smtps://localhost:$((base + 465))" --user store1@example.test --address store1@example.test \
  --password-file "$work/password" --ca-file "$servers/cert.pem" 2>&1)
grep -q 'Added e-mail program "Store servers": imap' <<< "$out" || fail "add said: $out"
sw programs use "Store servers"
# programs check signs on to both servers and reports each; a wrong password fails both, with the reason.
out=$(sw programs check "Store servers") || fail "check said: $out"
grep -qx "store imaps://localhost:$((base + 993)): ok" <<< "$out" || fail "check of the store said: $out"
grep -qx "submission smtps://localhost:$((base + 465)): ok" <<< "$out" || fail "check of submission said: $out"
printf 'Wr0ngSecret\n' > "$work/wrong-password"
chmod 600 "$work/wrong-password"
sw programs add Wrong --store "imaps://localhost:$((base + 993))" --submit "smtps://localhost:$((base + 465))" \
  --user store1@example.test --address store1@example.test --password-file "$work/wrong-password" \
  --ca-file "$servers/cert.pem" 2> /dev/null
rc=0
out=$(sw programs check Wrong 2> "$work/check.err") || rc=$?
[ "$rc" = 1 ] || fail "check with a wrong password exited with $rc: $out"
grep -q "^store imaps://localhost:$((base + 993)): .*[Ll]og" <<< "$out" || fail "store with a wrong password: $out"
grep -q "^submission .*refused the user name or password" <<< "$out" || fail "submission, wrong password: $out"
grep -q 'the e-mail program "Wrong" cannot be used' "$work/check.err" || fail "check said: $(cat "$work/check.err")"
! grep -q Wr0ngSecret <<< "$out" || fail "the password was shown"
! grep -rq secret1 "$work/registry.db" || fail "the password reached the registry"

printf 'week 51\n' > "$work/figures.csv"
out=$(sw mail message --to hq@example.test --subject "Figures" --body "See attached" \
  --attach "$work/figures.csv" 2>&1)
grep -q "Mail posted: Figures" <<< "$out" || fail "send said: $out"

python3 - "$((base + 993))" "$servers/cert.pem" <<'PY'
import email, email.policy, imaplib, ssl, sys, time
port, ca = int(sys.argv[1]), sys.argv[2]
for _ in range(100):
    box = imaplib.IMAP4_SSL('localhost', port, ssl_context=ssl.create_default_context(cafile=ca))
    box.login('hq@example.test', 'secret2')
    box.select('INBOX')
    uids = box.uid('SEARCH', None, 'ALL')[1][0].split()
    if uids:
        break
    box.logout()
    time.sleep(0.1)
assert len(uids) == 1, uids
raw = box.uid('FETCH', uids[0], '(RFC822)')[1][0][1]
msg = email.message_from_bytes(raw, policy=email.policy.default)
assert msg['Subject'] == 'Figures' and msg['From'] == 'store1@example.test', (msg['Subject'], msg['From'])
attachments = list(msg.iter_attachments())
assert [a.get_filename() for a in attachments] == ['figures.csv']
assert attachments[0].get_content() == b'week 51\n'
PY

# A password file others can read is refused before anything is sent, and no password is ever shown.
chmod 644 "$work/password"
set +e
err=$(sw mail message --to hq@example.test --subject "Again" 2>&1); rc=$?
set -e
[ $rc -eq 1 ] || fail "a readable password file gave exit $rc"
grep -qi "password" <<< "$err" || fail "unclear failure: $err"
! grep -q secret1 <<< "$err" || fail "the password was shown: $err"

set +e
err=$(sw programs add Bad --store "ftp://localhost" --submit "smtps://localhost" --address a@example.test 2>&1); rc=$?
set -e
[ $rc -eq 2 ] || fail "a bad store URL gave exit $rc: $err"
echo "mail network tool test passed"
