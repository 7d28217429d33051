#!/usr/bin/env bash
# Makes the certificates the TLS tests use, in folder $1 (created when missing):
#   ca.pem        a CA; server.pem, client.pem, expired.pem, elsewhere.pem and wildcard.pem are issued by it
#   server.pem    for localhost, 127.0.0.1 and ::1
#   expired.pem   the same names, but its validity ended before it began
#   elsewhere.pem for elsewhere.test only
#   wildcard.pem  for *.example.test, and w*.shop.test (a partial wildcard, which clients refuse)
#   client.pem    a client certificate
#   other-ca.pem  a CA that issued none of them
#   self.pem      self-signed, for localhost (for pins)
# Each X.pem has its key in X.key, readable by its owner only. Keys are P-256, so making them is quick.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
umask 077
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
ca() {
  key "$1"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 30 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
# issue NAME DAYS SUBJECT-ALT-NAMES EXTENDED-USAGE
issue() {
  key "$1"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  printf 'subjectAltName=%s\nextendedKeyUsage=%s\nbasicConstraints=CA:FALSE\n' "$3" "$4" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days "$2" \
    -extfile "$1.ext" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
ca ca "SWMail Test CA"
ca other-ca "Another Test CA"
names="DNS:localhost,IP:127.0.0.1,IP:::1"
issue server 30 "$names" serverAuth
issue expired -1 "$names" serverAuth
issue elsewhere 30 "DNS:elsewhere.test" serverAuth
issue wildcard 30 "DNS:*.example.test,DNS:w*.shop.test" serverAuth
issue client 30 "DNS:store-0042.test" clientAuth
key self
openssl req -x509 -new -key self.key -out self.pem -days 30 -subj "/CN=localhost" \
  -addext "subjectAltName=$names" 2>/dev/null
chmod 644 ./*.pem
