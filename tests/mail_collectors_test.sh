#!/usr/bin/env bash
# Several head-office machines polling one mailbox, each with its own work folder: four `mail retrieve`
# loops at once collect TRANSFERS transfers (default 50) and deliver each exactly once, from the post office
# and (with root and the mail servers) from the loopback dovecot over IMAP. A collector that loses a race
# for a transfer says nothing of it as a failure and goes on.
set -euo pipefail
tool="$1/swmail"
source_dir=$2
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/support/mail_servers.sh"
transfers=${TRANSFERS:-50}
collectors=4
store() { "$tool" -q --registry "$work/store.db" --work-dir "$work/store-work" "$@"; }
store programs add Store --post-office "$work/po" --address store1@example.test > /dev/null
"$tool" -q --registry "$work/hq-po.db" programs add HQ --post-office "$work/po" --address hq@example.test \
  > /dev/null
inbox="$work/po/hq@example.test"

mkdir "$work/sent"
for t in $(seq 1 "$transfers"); do
  head -c $((20000 + (t % 3) * 400000)) /dev/urandom > "$work/sent/$t.bin"
  store mail send "$work/sent/$t.bin" --to hq@example.test --data-version 7.5 --sender-id 42 --pace 0
done

# Runs the collectors with the registry $1 (its program is the head office's) until the mailbox is empty (bounded),
# then checks that every sent transfer is in exactly one output file.
collect() {
  local registry=$1 label=$2
  rm -rf "$work/out" "$work"/hq-work-*
  for c in $(seq 1 "$collectors"); do
    mkdir -p "$work/out/$c"
    (
      idle=0
      for round in $(seq 1 $((transfers * 3))); do
        rc=0
        "$tool" -q --registry "$registry" --work-dir "$work/hq-work-$c" mail retrieve \
          --sender-id 42 -o "$work/out/$c/$round.bin" 2>> "$work/out/$c.err" || rc=$?
        case $rc in
          0) idle=0 ;;
          6) idle=$((idle + 1)); [ "$idle" -lt 3 ] || exit 0 ;;
          *) echo "exit $rc" >> "$work/out/$c.err"; exit "$rc" ;;
        esac
      done
    ) &
    pids+=($!)
  done
  local failed=0
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
  pids=()
  [ "$failed" -eq 0 ] || fail "$label: a collector failed: $(cat "$work"/out/*.err)"
  ! grep -qi "no longer in the mailbox" "$work"/out/*.err || fail "$label: a lost race was a failure"
  declare -A copies=()
  local delivered=0
  for f in "$work"/out/*/*.bin; do
    [ -e "$f" ] || continue
    delivered=$((delivered + 1))
    local sum
    sum=$(sha256sum < "$f" | cut -c1-64)
    copies[$sum]=$((${copies[$sum]:-0} + 1))
  done
  for t in $(seq 1 "$transfers"); do
    local sum
    sum=$(sha256sum < "$work/sent/$t.bin" | cut -c1-64)
    [ "${copies[$sum]:-0}" -eq 1 ] || fail "$label: transfer $t delivered ${copies[$sum]:-0} times"
  done
  [ "$delivered" -eq "$transfers" ] || fail "$label: $delivered deliveries for $transfers transfers"
  local by=""
  for c in $(seq 1 "$collectors"); do by+=" $(find "$work/out/$c" -name '*.bin' | wc -l)"; done
  echo "$label: $collectors collectors, $transfers transfers, $delivered deliveries (per collector:$by)"
}

cp -a "$inbox" "$work/sent-mails"
collect "$work/hq-po.db" "post office"
[ -z "$(find "$inbox" -type f)" ] || fail "post office: mails left: $(find "$inbox" -type f)"

if ! have_mail_servers; then
  echo "dovecot part skipped: the mail test servers need root and dovecot and postfix"
  exit 0
fi
start_mail_servers "$source_dir"
# The same mails, put straight into the dovecot mailbox.
hq_on_servers "$tool" "$work/hq.db" "$work/hq-work"
maildir=$hq_maildir
cp "$work/sent-mails/new/"* "$maildir/new/"
chown -R nobody:nogroup "$maildir"
collect "$work/hq.db" "dovecot"
python3 - "$((base + 993))" "$servers/cert.pem" <<'PY'
import imaplib, ssl, sys
box = imaplib.IMAP4_SSL('localhost', int(sys.argv[1]), ssl_context=ssl.create_default_context(cafile=sys.argv[2]))
box.login('hq@example.test', 'secret2')
box.select('INBOX')
left = box.uid('SEARCH', None, 'ALL')[1][0].split()
assert not left, "mails left in dovecot: %r" % left
PY
