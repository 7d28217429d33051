#!/usr/bin/env bash
# swmail mail retrieve delivers each transfer exactly once, whatever happens to the output or the process:
# an output that cannot be written is refused before the mailbox is touched, a full file system loses
# nothing, and a retrieval killed (SIGKILL) at a random moment leaves the transfer either delivered (the
# next run finishes the rename) or still in the mailbox; from the post office and (with root and the mail
# servers) from the loopback dovecot over IMAP. ROUNDS and DOVECOT_ROUNDS set the number of kills (default
# 40 and 20).
set -euo pipefail
tool="$1/swmail"
source_dir=$2
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/support/mail_servers.sh"
rounds=${ROUNDS:-40}
store() { "$tool" -q --registry "$work/store.db" --work-dir "$work/store-work" "$@"; }
hq() { "$tool" -q --registry "$work/hq.db" --work-dir "$work/hq-work" "$@"; }
inbox="$work/po/hq@example.test"
mails() { find "$inbox/new" "$inbox/cur" "$inbox/swmail-claimed" -type f 2> /dev/null | wc -l; }
leftovers() { find "$work/hq-work" "$work/store-work" "$work/out" $(ls -d "$work/hq-imap-work" 2> /dev/null) -name '*swmail-*' -o -name '.*.swmail-*' | wc -l; }

umount_small() { umount "$work/small" 2> /dev/null || true; }
cleanup() {
  umount_small
  rm -rf "$work"
}
store programs add Store --post-office "$work/po" --address store1@example.test > /dev/null
hq programs add HQ --post-office "$work/po" --address hq@example.test > /dev/null
mkdir "$work/out"
head -c 1500000 /dev/urandom > "$work/data.bin"
send() { store mail send "$1" --to hq@example.test --data-version 7.5 --sender-id 42 --pace 0; }

# An output that cannot be written: refused (exit 5) before anything is collected.
send "$work/data.bin"
expect 5 hq mail retrieve --sender-id 42 -o "$work/missing/folder/got.bin"
grep -q "missing/folder" "$work/err.txt" || fail "the refusal does not name the folder: $(cat "$work/err.txt")"
[ "$(mails)" -eq 3 ] || fail "a refused output lost mails: $(mails) left"
[ ! -s "$work/hq-work/delivered-transfers.txt" ] || fail "a refused output was journaled"

# A full file system: the write fails, the transfer stays for a later run, nothing is left beside the
# target.
if mkdir "$work/small" && mount -t tmpfs -o size=512k tmpfs "$work/small" 2>/dev/null; then
  expect 5 hq mail retrieve --sender-id 42 -o "$work/small/got.bin"
  [ "$(mails)" -eq 3 ] || fail "a full file system lost mails"
  [ -z "$(ls -A "$work/small")" ] || fail "a full file system left files: $(ls -A "$work/small")"
  umount "$work/small"
fi
# A device that fails every write, written as a stream: the same.
expect 1 hq mail retrieve --sender-id 42 -o /dev/full
[ "$(mails)" -eq 3 ] || fail "a failing stream lost mails"

hq mail retrieve --sender-id 42 -o "$work/out/first.bin"
cmp -s "$work/out/first.bin" "$work/data.bin" || fail "the transfer differs"
[ "$(mails)" -eq 0 ] || fail "the delivered mails stayed"

# Kills at random moments of a retrieval; then runs without a kill until nothing is left to collect. Every
# round's transfer must be in exactly one output file, and nothing may be left in the work folders. The
# collector is the command $1 (registry and work folder), its mailbox counted by $2, and $3 puts the mails
# sent into that mailbox.
kill_rounds() {
  local collector=$1 count=$2 arrive=$3 label=$4 rounds=$5
  for round in $(seq 1 "$rounds"); do
    rm -f "$work/out"/*
    head -c $((600000 + RANDOM * 30)) /dev/urandom > "$work/round.bin"
    send "$work/round.bin"
    $arrive
    $collector mail retrieve --sender-id 42 -o "$work/out/killed.bin" 2> /dev/null &
    killed=$!
    sleep "0.$((RANDOM % 3))$((RANDOM % 10))"
    kill -9 "$killed" 2> /dev/null || true
    wait "$killed" 2> /dev/null || true
    for run in 1 2 3; do
      rc=0
      $collector mail retrieve --sender-id 42 -o "$work/out/run$run.bin" 2> /dev/null || rc=$?
      [ "$rc" -eq 0 ] || [ "$rc" -eq 6 ] || fail "$label round $round: retrieve exits $rc"
    done
    copies=0
    for f in "$work/out"/*; do
      [ -e "$f" ] || continue
      cmp -s "$f" "$work/round.bin" && copies=$((copies + 1))
      cmp -s "$f" "$work/round.bin" || fail "$label round $round: $(basename "$f") holds other data"
    done
    [ "$copies" -eq 1 ] || fail "$label round $round: delivered $copies times"
    [ "$($count)" -eq 0 ] || fail "$label round $round: $($count) mails left"
    [ "$(leftovers)" -eq 0 ] || fail "$label round $round: files left: $(find "$work" -name '*swmail-*')"
  done
  echo "mail exactly once, $label: $rounds kills, each transfer delivered once"
}
kill_rounds hq mails true "post office" "$rounds"

# The same over IMAP, from the loopback dovecot (with root and the mail servers).
if ! have_mail_servers; then
  echo "dovecot part skipped: the mail test servers need root and dovecot and postfix"
  exit 0
fi
start_mail_servers "$source_dir"
imap() { "$tool" -q --registry "$work/hq-imap.db" --work-dir "$work/hq-imap-work" "$@"; }
hq_on_servers "$tool" "$work/hq-imap.db" "$work/hq-imap-work"
maildir=$hq_maildir
imap_mails() { find "$maildir/new" "$maildir/cur" -type f | wc -l; }
into_dovecot() {
  mv "$inbox/new/"* "$maildir/new/"
  chown -R nobody:nogroup "$maildir"
}
kill_rounds imap imap_mails into_dovecot "dovecot" "${DOVECOT_ROUNDS:-20}"
