#!/usr/bin/env bash
# swmail programs list/add/remove/default/use and swmail online, on a registry of their own (--registry and
# SWMAIL_REGISTRY), with the post office and its Maildirs made by add.
# Arguments: the build folder and the source folder.
set -euo pipefail
build=$1
tool="$build/swmail"
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"
unset SWMAIL_REGISTRY
reg="$work/config/swmail/registry.db"
sw() { "$tool" --registry "$reg" "$@"; }

expect_failure() {  # expected-status message-pattern command...
  local want=$1 pattern=$2 status=0
  shift 2
  "$@" > "$work/stdout" 2> "$work/stderr" || status=$?
  [ "$status" = "$want" ] || fail "'$*' exited with $status, expected $want"
  grep -q -- "$pattern" "$work/stderr" || fail "'$*' said: $(cat "$work/stderr")"
}

# A fresh registry: nothing installed, no default; the database and its folders are owner-only.
[ -z "$(sw programs list 2> "$work/stderr")" ] && [ "$(cat "$work/stderr")" = "No Mail Clients are installed" ] \
  || fail "empty list: the notice belongs on standard error"
[ "$(stat -c %a "$reg")" = 600 ] || fail "database rights"
[ "$(stat -c %a "$work/config/swmail")" = 700 ] || fail "database folder rights"
expect_failure 1 "Either there is no default mail client" sw programs default

# add creates the post office and the address's Maildir; the first program is the default.
sw programs add "Local Post" --post-office "$work/post" --address shop@example.org > /dev/null
for sub in cur new tmp; do
  [ -d "$work/post/shop@example.org/$sub" ] || fail "Maildir $sub"
done
[ "$(stat -c %a "$work/post/shop@example.org")" = 700 ] || fail "mailbox rights"
sw programs add Office --post-office "$work/post" --address SMTP:office@example.org > /dev/null
[ -d "$work/post/office@example.org/new" ] || fail "SMTP: prefix"
sw programs add "Archive" --post-office "$work/post" --address archive@example.org > /dev/null

cat > "$work/expected" <<'EOF'
Archive
Local Post  [default]  [host]
Office
EOF
sw programs list | diff - "$work/expected" || fail "list after add"
[ "$(sw programs default)" = "Local Post" ] || fail "first program is the default"
out=$(sw programs check "Local Post") || fail "check of a post office program said: $out"
grep -qx "store $work/post: ok" <<< "$out" || fail "check of a post office program said: $out"
expect_failure 1 'no e-mail program named "Elsewhere"' sw programs check Elsewhere

# use sets the host's program (the stored name, whatever case was typed); default sets the machine's.
sw programs use office
sw programs default archive
cat > "$work/expected" <<'EOF'
Archive  [default]
Local Post
Office  [host]
EOF
sw programs list | diff - "$work/expected" || fail "list after use and default"
sw programs list --long | grep -qx "    PostOffice = $work/post" || fail "long list shows the post office"
sw programs list --long | grep -qx "    Address = office@example.org" || fail "long list shows the address"
sw programs list --long | grep -qi "password" && fail "a password in the registry"

# The environment variable selects the same database.
[ "$(SWMAIL_REGISTRY="$reg" "$tool" programs default)" = "Archive" ] || fail "SWMAIL_REGISTRY"

# remove clears the marks that named it; the mail stays.
sw programs remove OFFICE
sw programs remove Archive
[ "$(sw programs list)" = "Local Post" ] || fail "list after remove: $(sw programs list)"
[ -d "$work/post/office@example.org/new" ] || fail "remove keeps the mail"
expect_failure 1 "no e-mail program named" sw programs remove Office
expect_failure 1 "Either there is no default" sw programs default

# Bad input.
expect_failure 1 "no e-mail program named" sw programs use Nobody
expect_failure 1 "no e-mail program named" sw programs default Nobody
expect_failure 2 "not a mailbox address" sw programs add Bad --post-office "$work/post" --address ../escape
expect_failure 2 "not a mailbox address" sw programs add Bad --post-office "$work/post" --address a/b
expect_failure 2 "Invalid e-mail program name" sw programs add 'A\B' --post-office "$work/post" --address x@y
[ ! -e "$work/escape" ] || fail "an address left the post office"
expect_failure 2 "required" sw programs add Bad --post-office "$work/post"
: > "$work/plain-file"
expect_failure 5 "" "$tool" --registry "$work/plain-file/registry.db" programs list
echo "not a database, just text that is long enough to be looked at as one......" > "$work/text.db"
expect_failure 5 "not a database" "$tool" --registry "$work/text.db" programs list

# Control characters: refused in a user name (it would end the protocol line and start a command), shown
# escaped where a stored value holds one.
expect_failure 2 "control character" sw programs add Bad --store imaps://localhost --submit smtps://localhost \
  --user $'hq\r\nA1 LOGOUT' --address hq@example.test --password-env SWMAIL_NO_SUCH_VARIABLE
sw programs add "Odd" --post-office "$work/post"$'\n'"office" --address odd@example.test > /dev/null
sw programs list --long > "$work/long"
grep -qF 'post\x0aoffice' "$work/long" || fail "list --long did not escape: $(cat "$work/long")"
! grep -qx 'office' "$work/long" || fail "list --long printed a raw line end"

# A program served by mail servers: what can be known without the network is checked when it is added.
printf 'secret\n' > "$work/open-password"
chmod 644 "$work/open-password"
printf 'secret\n' > "$work/password"
chmod 600 "$work/password"
echo "no certificate here" > "$work/not-a-ca.pem"
net=(programs add Servers --store imaps://mail.example.test --submit smtp://mail.example.test:587 --user u
  --address u@example.test)
while IFS='|' read -r options pattern; do
  # shellcheck disable=SC2086
  expect_failure 2 "$pattern" env -u SWMAIL_UNSET_PASSWORD "$tool" --registry "$work/net.db" "${net[@]}" $options
done <<CASES
--password-file $work/open-password|password file $work/open-password that can be read or changed by others
--password-file $work/missing-password|cannot read its password file $work/missing-password: No such file
--password-env SWMAIL_UNSET_PASSWORD|environment variable SWMAIL_UNSET_PASSWORD, which is not set
--password-file $work/password --ca-file $work/not-a-ca.pem|CA file $work/not-a-ca.pem holds no PEM certificate
--password-file $work/password --ca-file $work/missing-ca.pem|cannot read the CA file $work/missing-ca.pem
CASES
if "$tool" --registry "$work/net.db" programs list 2> /dev/null | grep -q Servers; then
  fail "a program with bad settings was added"
fi
printf -- '-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n' > "$work/ca.pem"
SWMAIL_SET_PASSWORD=secret "$tool" --registry "$work/net.db" "${net[@]}" --password-env SWMAIL_SET_PASSWORD \
  --ca-file "$work/ca.pem" 2> /dev/null || fail "good settings refused"

# online answers with its flags; the exit status follows the answer.
status=0
"$tool" online > "$work/online" || status=$?
grep -Eq '^(online \(flags 0x42: LAN CONFIGURED\)|offline \(flags 0x20: OFFLINE\))$' "$work/online" \
  || fail "online said: $(cat "$work/online")"
if grep -q '^online' "$work/online"; then [ "$status" = 0 ]; else [ "$status" = 1 ]; fi || fail "online status"

# Nothing is made for a name or an address that is then refused: no post office, no mailbox.
expect_failure 2 "Invalid e-mail program name" sw programs add 'back\slash' --post-office "$work/po-bad" \
  --address bad@example.test
expect_failure 2 "Invalid e-mail program name" sw programs add $'tab\there' --post-office "$work/po-bad" \
  --address bad@example.test
expect_failure 2 "not a mailbox address" sw programs add Fine --post-office "$work/po-bad" \
  --address $'\xff@example.test'
[ ! -e "$work/po-bad" ] || fail "a refused add made $(find "$work/po-bad")"

echo "programs tool test passed"
