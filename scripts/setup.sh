#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking SWMail needs.
# Safe to run again: packages already present are skipped. Needs root (or sudo) when something is missing.
set -euo pipefail

packages=(
  cmake make g++ clang libclang-rt-14-dev clang-format-14 pkg-config python3 python3-pytest
  libasio-dev libzstd-dev zstd rsync
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  libsqlite3-dev libgmime-3.0-dev libcurl4-openssl-dev libssl-dev
  dovecot-imapd dovecot-pop3d postfix openssl procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# postfix asks how to set itself up: the mail tests write their own configuration, so it writes none.
echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
$sudo apt-get update -qq
$sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
