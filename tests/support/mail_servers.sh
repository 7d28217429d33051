# The private dovecot and postfix of a shell test, sourced after lib.sh:
#   have_mail_servers           true when this machine can run them (root, both installed)
#   start_mail_servers SOURCE   starts them on a free port base: $servers (their folder, cert.pem in it)
#                               and $base (SMTP is base+25, IMAPS base+993 ...); stopped on exit
have_mail_servers() {
  [ "$(id -u)" -eq 0 ] && [ -x /usr/sbin/dovecot ] && [ -x /usr/sbin/postfix ]
}
mail_ports_free() {
  for offset in 25 587 465 143 993 110 995; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$(($1 + offset))") 2>/dev/null; then return 1; fi
  done
}
start_mail_servers() {
  mail_servers_script="$1/scripts/mail-test-servers.sh"
  servers="$work/servers"
  cleanup() {
    "$mail_servers_script" stop "$servers" || true
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
  }
  for attempt in 0 1 2 3 4 5 6 7; do  # other tests may run servers of their own meanwhile
    base=$((21050 + (($$ + attempt * 89) % 300) * 100))
    mail_ports_free "$base" || continue
    if "$mail_servers_script" start "$servers" "$base" > "$work/start.log" 2>&1; then
      return 0
    fi
    "$mail_servers_script" stop "$servers" || true
    rm -rf "$servers"
  done
  cat "$work/start.log" >&2
  echo "FAIL: the mail test servers did not start" >&2
  exit 1
}
# hq_on_servers TOOL REGISTRY WORKDIR: adds the head office's program on the running servers
# (hq@example.test, IMAPS and SMTPS) to REGISTRY, signs on once, which makes its mailbox, and sets
# $hq_maildir to that mailbox's folder.
hq_on_servers() {
  printf 'secret2\n' > "$work/hq-password"
  chmod 600 "$work/hq-password"
  "$1" -q --registry "$2" --work-dir "$3" programs add HQ --store "imaps://localhost:$((base + 993))" \
    --submit "smtps://localhost:$((base + 465))" --user hq@example.test --address hq@example.test \
    --password-file "$work/hq-password" --ca-file "$servers/cert.pem" > /dev/null
  "$1" -q --registry "$2" --work-dir "$3" programs check HQ > /dev/null
  hq_maildir="$servers/mail/hq@example.test/Maildir"
  [ -d "$hq_maildir/new" ] || fail "no mailbox of the head office at $hq_maildir"
}
