#!/usr/bin/env bash
# swmail mail send / retrieve / pending / drop between two installations sharing a local post office. What
# the sender posts is read back with Python's mailbox and email modules; data mails written by Python (out
# of order, forwarded, incomplete) put the receiving side to the test.
set -euo pipefail
tool="$1/swmail"
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"
store() { "$tool" --registry "$work/store.db" --work-dir "$work/store-work" "$@"; }
hq() { "$tool" --registry "$work/hq.db" --work-dir "$work/hq-work" "$@"; }
inbox="$work/po/hq@example.test"
mails() { find "$inbox/new" "$inbox/cur" -type f | wc -l; }

store programs add Store --post-office "$work/po" --address store1@example.test > /dev/null
hq programs add HQ --post-office "$work/po" --address hq@example.test > /dev/null
head -c 1100000 /dev/urandom > "$work/data.bin"

# Three parts, uncompressed: the attachments joined are the file itself.
store mail send "$work/data.bin" --to hq@example.test --data-version 7.5 --sender-id 42 --no-compress \
  --pace 0 2> "$work/send.out"
[ "$(grep -c '^Mail posted: SWEv7.5-ID0042-{' "$work/send.out")" -eq 3 ] || fail "posted: $(cat "$work/send.out")"
python3 - "$inbox" "$work/data.bin" <<'PY'
import email.policy, mailbox, re, sys
box = mailbox.Maildir(sys.argv[1], factory=None, create=False)
data = open(sys.argv[2], 'rb').read()
mails = [box.get_message(key) for key in box.keys()]
parsed = [email.message_from_bytes(m.as_bytes(), policy=email.policy.default) for m in mails]
subjects = [p['Subject'] for p in parsed]
form = re.compile(r'^SWEv7\.5-ID0042-(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})\((\d)/3\)$')
found = [form.match(s) for s in subjects]
assert all(found), subjects
assert len({m.group(1) for m in found}) == 1, subjects
joined = {}
for p, m in zip(parsed, found):
    assert p['To'] == 'hq@example.test' and p['From'] == 'store1@example.test'
    body = p.get_body(('plain',))
    assert body.get_content() in (' ', ' \n', ' \r\n'), repr(body.get_content())
    parts = list(p.iter_attachments())
    assert len(parts) == 1
    assert parts[0].get_content_type() == 'application/octet-stream'
    assert parts[0].get_filename() == '[SWEv7.5 data file]', parts[0].get_filename()
    joined[int(m.group(2))] = parts[0].get_content()
assert sorted(joined) == [1, 2, 3]
assert [len(joined[i]) for i in (1, 2, 3)] == [512000, 512000, 76000]
assert joined[1] + joined[2] + joined[3] == data
PY
hq mail retrieve --sender-id 42 --no-compress -o "$work/got.bin" 2> "$work/retrieve.err"
cmp -s "$work/got.bin" "$work/data.bin" || fail "the retrieved data differs"
[ "$(grep -c '^Examining: ' "$work/retrieve.err")" -eq 3 ] || fail "examined: $(cat "$work/retrieve.err")"
[ "$(mails)" -eq 0 ] || fail "the delivered mails were not removed"

# Nothing complete: a distinct exit status, and no file written.
set +e
hq mail retrieve --sender-id 42 -o "$work/none.bin" 2> /dev/null; rc=$?
set -e
[ $rc -eq 6 ] || fail "retrieve of nothing exits $rc"
[ ! -e "$work/none.bin" ] || fail "retrieve of nothing wrote a file"

# Compressed text through standard input and standard output.
seq 1 200000 > "$work/text.txt"
store mail send - --to hq@example.test --data-version 7.5 --sender-id 42 --pace 0 < "$work/text.txt" > /dev/null
[ "$(mails)" -eq 1 ] || fail "the compressed text did not go as one mail"
hq mail retrieve --sender-id -1 -o - 2> /dev/null > "$work/text.out"
cmp -s "$work/text.txt" "$work/text.out" || fail "the compressed text differs"

# Mails written by another program: parts 2, 1, 3 of one transfer, a forwarded copy, and sender 8's
# transfer that lacks its part 2 and was received first.
python3 - "$inbox" "$work/parts.bin" <<'PY'
import email.message, email.utils, mailbox, os, sys, time
box = mailbox.Maildir(sys.argv[1], create=False)
data = os.urandom(2 * 512000 + 10)
open(sys.argv[2], 'wb').write(data)
def post(subject, payload):
    m = email.message.EmailMessage()
    m['From'], m['To'], m['Subject'] = 'store8@example.test', 'hq@example.test', subject
    m['Date'] = email.utils.formatdate()
    m.set_content(' ')
    if payload is not None:
        m.add_attachment(payload, maintype='application', subtype='octet-stream', filename='[SWEv9 data file]')
    box.add(m)
    time.sleep(0.002)
g8, g42 = '{88888888-8888-4888-8888-888888888888}', '{42424242-4242-4242-8242-424242424242}'
post('SWEv9-ID0008-%s(1/3)' % g8, b'x' * 512000)
post('SWEv9-ID0008-%s(3/3)' % g8, b'y')
for x in (2, 1, 3):
    post('SWEv9-ID0042-%s(%d/3)' % (g42, x), data[(x - 1) * 512000:x * 512000])
post('Fwd: SWEv9-ID0042-%s(1/1)' % g42, b'forwarded')
PY
pending=$(hq mail pending)
grep -q '^ID0008  9  {88888888-8888-4888-8888-888888888888}  parts 2/3  missing 2  newest [0-9]*s  waiting  blocks ID0008$' \
  <<< "$pending" || fail "pending: $pending"
grep -q '^ID0042  9  {42424242-4242-4242-8242-424242424242}  parts 3/3  missing -  newest [0-9]*s  complete$' \
  <<< "$pending" || fail "pending: $pending"
hq mail pending --json | python3 -c '
import datetime, json, re, sys
t = {x["guid"]: x for x in json.load(sys.stdin)}
a, b = t["{88888888-8888-4888-8888-888888888888}"], t["{42424242-4242-4242-8242-424242424242}"]
assert (a["sender"], a["version"], a["count"], a["parts"], a["missing"], a["state"], a["blocks_sender"]) == \
    ("ID0008", "9", 3, [1, 3], [2], "waiting", True), a
assert (b["parts"], b["missing"], b["state"], b["mails"], b["blocks_sender"]) == ([1, 2, 3], [], "complete", 3, False), b
assert all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", x["newest"]) for x in (a, b)), (a, b)
newest = datetime.datetime.strptime(a["newest"], "%Y-%m-%dT%H:%M:%S%z")
assert abs(datetime.datetime.now(datetime.timezone.utc) - newest) < datetime.timedelta(hours=1), a
' || fail "pending --json: $(hq mail pending --json)"
set +e
hq mail retrieve --sender-id -1 --no-compress -o "$work/blocked.bin" 2> /dev/null; rc=$?
set -e
[ $rc -eq 6 ] || fail "the earliest transfer, incomplete, should be waited for (exit $rc)"
hq mail retrieve --sender-id 42 --no-compress -o "$work/parts.out" 2> /dev/null
cmp -s "$work/parts.out" "$work/parts.bin" || fail "the parts received as 2, 1, 3 were not joined in order"
hq mail drop '{88888888-8888-4888-8888-888888888888}' > "$work/drop.out"
grep -q '^removed 2 mails of transfer' "$work/drop.out" || fail "drop: $(cat "$work/drop.out")"
set +e
hq mail drop '{88888888-8888-4888-8888-888888888888}' > /dev/null 2>&1; rc=$?
set -e
[ $rc -eq 6 ] || fail "dropping a transfer that is gone exits $rc"
# What is no transfer GUID at all is a bad command line, not a transfer that is gone.
for guid in not-a-guid '88888888-8888-4888-8888-888888888888' '{88888888-8888-4888-8888-88888888888}' \
  '{88888888-8888-4888-8888_888888888888}' '{8888888G-8888-4888-8888-888888888888}'; do
  expect 2 hq mail drop "$guid"
  grep -q "is no transfer GUID" "$work/err.txt" || fail "drop $guid: $(cat "$work/err.txt")"
done
[ -z "$(hq mail pending)" ] || fail "transfers left: $(hq mail pending)"
# The forwarded mail is not a data mail: it stays.
[ "$(mails)" -eq 1 ] || fail "the forwarded mail should stay"

echo "mail data tool test passed"
