#!/usr/bin/env bash
# swmail mail message through a local post office, read back with Python's email module.
set -euo pipefail
tool="$1/swmail"
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"
sw() { "$tool" --registry "$work/registry.db" --work-dir "$work/work" "$@"; }

sw programs add Store --post-office "$work/po" --address store1@example.test > /dev/null
sw programs add HQ --post-office "$work/po" --address hq@example.test > /dev/null
sw programs use Store > /dev/null
head -c 70000 /dev/urandom > "$work/data.bin"
printf 'line one\nline two\n' > "$work/body.txt"

out=$(sw mail message --to SMTP:hq@example.test --subject "Prix d'été" --body-file "$work/body.txt" \
  --attach "$work/data.bin=sales.bin" --attach "$work/body.txt" 2>&1 > "$work/stdout")
grep -q "Mail posted: Prix d'été" <<< "$out" || fail "no posted status on standard error: $out"
[ ! -s "$work/stdout" ] || fail "status on standard output: $(cat "$work/stdout")"

python3 - "$work/po/hq@example.test/new" "$work/data.bin" <<'PY'
import email, email.policy, os, sys
folder, data = sys.argv[1], open(sys.argv[2], 'rb').read()
files = os.listdir(folder)
assert len(files) == 1, files
msg = email.message_from_binary_file(open(os.path.join(folder, files[0]), 'rb'), policy=email.policy.default)
assert msg['Subject'] == "Prix d'été", msg['Subject']
assert msg['From'] == 'store1@example.test' and msg['To'] == 'hq@example.test'
assert msg['Message-ID'] and msg['Date']
parts = [p for p in msg.iter_attachments()]
assert [p.get_filename() for p in parts] == ['sales.bin', 'body.txt'], [p.get_filename() for p in parts]
assert parts[0].get_content() == data
assert msg.get_body(('plain',)).get_content().replace('\r\n', '\n') == 'line one\nline two\n'
PY

set +e
err=$(sw mail message --to nobody@example.test --subject x 2>&1 >/dev/null); rc=$?
set -e
[ $rc -eq 1 ] || fail "unknown recipient exit $rc"
grep -q "Unknown recipient" <<< "$err" || fail "unknown recipient said: $err"
[ "$(ls "$work/po/hq@example.test/new" | wc -l)" -eq 1 ] || fail "a failed send delivered something"
# Without a program chosen for the application, sending uses the machine's default and chooses nothing.
sw2() { "$tool" --registry "$work/registry2.db" --work-dir "$work/work" "$@"; }
sw2 programs add A --post-office "$work/po" --address a@example.test > /dev/null
sw2 programs add B --post-office "$work/po" --address b@example.test > /dev/null
sw2 mail message --to b@example.test --subject "via the default" > /dev/null
sw2 programs default B
listing=$(sw2 programs list)
grep -q '^B  \[default\]  \[host\]$' <<< "$listing" || fail "sending pinned a program for the application: $listing"
[ "$(ls "$work/po/b@example.test/new" | wc -l)" -eq 1 ] || fail "the message through the default did not arrive"

# Texts from mail reach the terminal without their control characters (U+202E, the right-to-left override,
# written as its UTF-8 bytes: bash's \u escapes need a UTF-8 locale, which a fresh machine may not have).
out=$(sw mail message --to hq@example.test --subject $'evil\e]0;pwned\a\xe2\x80\xaetxt.exe' 2>&1)
grep -q $'\e' <<< "$out" && fail "an escape character was printed: $out"
grep -q "Mail posted: evil?]0;pwned??txt.exe" <<< "$out" || fail "posted status: $out"
# Line breaks and tabs inside a text keep it on one line.
out=$(sw mail message --to hq@example.test --subject $'two\tparts' 2>&1)
grep -q "^Mail posted: two parts$" <<< "$out" || fail "a tab in a status: $out"

# With no e-mail program at all, the failure says where to start.
set +e
err=$("$tool" --registry "$work/empty.db" --work-dir "$work/work" mail message --to hq@example.test --subject x 2>&1)
rc=$?
set -e
[ $rc -eq 1 ] && grep -q "add one with 'swmail programs add'" <<< "$err" || fail "no programs ($rc): $err"
# Without any program, a send or a message says where to start first, and each failure once.
printf 'week 51' > "$work/week51.dat"
for job in "mail send $work/week51.dat --to hq@example.test --data-version 7.5 --sender-id 42" \
  "mail message --to hq@example.test --subject week51"; do
  read -ra words <<< "$job"
  expect 1 "$tool" --registry "$work/empty.db" --work-dir "$work/work" "${words[@]}"
  [ "$(head -n 1 "$work/err.txt")" = "swmail: no e-mail program is installed: add one with 'swmail programs add'" ] \
    || fail "$job: the hint is not first: $(cat "$work/err.txt")"
  [ "$(grep -c 'Failed to login' "$work/err.txt")" -eq 1 ] && [ "$(grep -c 'programs add' "$work/err.txt")" -eq 1 ] \
    || fail "$job: said more than once: $(cat "$work/err.txt")"
done
# Quiet, the closing message carries both.
expect 1 "$tool" -q --registry "$work/empty.db" --work-dir "$work/work" mail send "$work/week51.dat" \
  --to hq@example.test --data-version 7.5 --sender-id 42
grep -q "programs add" "$work/err.txt" && grep -q "Failed to login" "$work/err.txt" || fail "quiet: $(cat "$work/err.txt")"
echo "mail tool test passed"
