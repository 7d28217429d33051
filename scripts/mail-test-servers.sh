#!/usr/bin/env bash
# Starts or stops a private pair of mail servers on loopback for the tests: dovecot (IMAP, POP3) and postfix
# (SMTP), each run in its own folder and on its own ports. They never deliver or look anything up off this
# machine: postfix only accepts mail for example.test, relays nothing and has no outbound transport.
#
#   mail-test-servers.sh start DIR BASE   # ports BASE+25 smtp, +587 submission, +465 smtps,
#                                         #       +143 imap, +993 imaps, +110 pop3, +995 pop3s
#   mail-test-servers.sh stop DIR
# Mailboxes: store1@example.test / secret1, hq@example.test / secret2 (test-only accounts).
# Needs root (postfix refuses anything else).
set -euo pipefail

command=${1:?start or stop}
R=$(realpath -m "${2:?folder}")

wait_for_port() {  # port, seconds
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "mail-test-servers: port $1 did not answer" >&2
  return 1
}

stop_pid() {  # pid file
  [ -f "$1" ] || return 0
  local pid
  pid=$(tr -d ' \n' < "$1")
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    local stat
    stat=$(ps -o stat= -p "$pid" 2>/dev/null || true)
    [ -z "$stat" ] || [[ $stat == Z* ]] && return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

case $command in
start)
  B=${3:?base port}
  mkdir -p "$R/postfix" "$R/postfix-queue"
  # nobody and postfix must be able to walk down to the run folder
  d=$R
  while [ "$d" != / ]; do chmod o+x "$d"; d=$(dirname "$d"); done
  chmod 755 "$R"
  install -d -o nobody -g nogroup "$R/mail"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$R/key.pem" -out "$R/cert.pem" -days 2 \
    -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
  chmod 644 "$R/cert.pem" "$R/key.pem"
  cat > "$R/users" <<USERS
store1@example.test:{PLAIN}secret1
hq@example.test:{PLAIN}secret2
USERS
  cat > "$R/vmailbox" <<VMAIL
store1@example.test store1@example.test/Maildir/
hq@example.test hq@example.test/Maildir/
VMAIL
  cat > "$R/dovecot.conf" <<CONF
protocols = imap pop3
listen = 127.0.0.1
base_dir = $R/dovecot-run
state_dir = $R/dovecot-state
instance_name = dovecot-test-$B
log_path = $R/dovecot.log
ssl = yes
ssl_cert = <$R/cert.pem
ssl_key = <$R/key.pem
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_failure_delay = 0
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $R/users
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$R/mail/%u
}
mail_location = maildir:~/Maildir
service imap-login {
  inet_listener imap {
    port = $((B + 143))
  }
  inet_listener imaps {
    port = $((B + 993))
    ssl = yes
  }
}
service pop3-login {
  inet_listener pop3 {
    port = $((B + 110))
  }
  inet_listener pop3s {
    port = $((B + 995))
    ssl = yes
  }
}
service auth {
  unix_listener $R/auth-postfix {
    mode = 0666
  }
}
CONF
  cat > "$R/postfix/main.cf" <<CONF
compatibility_level = 3.6
queue_directory = $R/postfix-queue
data_directory = $R/postfix-data
maillog_file = $R/postfix.log
maillog_file_prefixes = $R
mail_owner = postfix
setgid_group = postdrop
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
myhostname = localhost
mydestination =
mynetworks = 127.0.0.0/8
relay_domains =
alias_maps =
alias_database =
local_transport = error:local delivery disabled
default_transport = error:no outbound mail in tests
relay_transport = error:no outbound mail in tests
smtp_dns_support_level = disabled
virtual_mailbox_domains = example.test
virtual_mailbox_base = $R/mail
virtual_mailbox_maps = texthash:$R/vmailbox
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
message_size_limit = 52428800
virtual_mailbox_limit = 0
smtpd_tls_cert_file = $R/cert.pem
smtpd_tls_key_file = $R/key.pem
smtpd_tls_security_level = may
smtpd_sasl_type = dovecot
smtpd_sasl_path = $R/auth-postfix
smtpd_relay_restrictions = reject_unauth_destination
CONF
  cat > "$R/postfix/master.cf" <<CONF
127.0.0.1:$((B + 25)) inet n - n - - smtpd
127.0.0.1:$((B + 587)) inet n - n - - smtpd
  -o smtpd_tls_security_level=encrypt
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_client_restrictions=permit_sasl_authenticated,reject
127.0.0.1:$((B + 465)) inet n - n - - smtpd
  -o smtpd_tls_wrappermode=yes
  -o smtpd_sasl_auth_enable=yes
pickup    unix  n - n 60 1 pickup
cleanup   unix  n - n -  0 cleanup
qmgr      unix  n - n 300 1 qmgr
tlsmgr    unix  - - n 1000? 1 tlsmgr
rewrite   unix  - - n -  - trivial-rewrite
bounce    unix  - - n -  0 bounce
defer     unix  - - n -  0 bounce
trace     unix  - - n -  0 bounce
verify    unix  - - n -  1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n -  - proxymap
smtp      unix  - - n -  - smtp
relay     unix  - - n -  - smtp
showq     unix  n - n -  - showq
error     unix  - - n -  - error
retry     unix  - - n -  - error
discard   unix  - - n -  - discard
virtual   unix  - n n -  - virtual
anvil     unix  - - n -  1 anvil
scache    unix  - - n -  1 scache
postlog   unix-dgram n - n - 1 postlogd
CONF
  dovecot -c "$R/dovecot.conf"
  # postfix says nothing on failure unless stderr is a terminal: run it under script(1) to keep its reason
  if ! script -qec "postfix -c $R/postfix start" /dev/null > "$R/postfix-start.log" 2>&1; then
    cat "$R/postfix-start.log" >&2
    exit 1
  fi
  for port in $((B + 143)) $((B + 110)) $((B + 25)) $((B + 587)) $((B + 465)); do wait_for_port "$port" 30; done
  echo "mail test servers up in $R (ports from $B)"
  ;;
stop)
  stop_pid "$R/postfix-queue/pid/master.pid"
  stop_pid "$R/dovecot-run/master.pid"
  ;;
*)
  echo "usage: $0 start DIR BASE | stop DIR" >&2
  exit 2
  ;;
esac
