#!/usr/bin/env bash
# Installs the Debian packages one make target needs, and nothing more:
#   scripts/setup.sh [build]   compiler, CMake and the libraries: what `make` and `make demo` need
#   scripts/setup.sh test      build + GoogleTest, pytest, the mail servers, zstd, rsync, man, the packaging
#                              checks (dpkg-dev, lintian, systemd-analyze), pip with Debian's setuptools
#                              and wheel (`make test`)
#   scripts/setup.sh package   build + dpkg-dev and file, for CPack's Debian packages (`make package`)
#   scripts/setup.sh bench     build + Google Benchmark, the mail servers, zstd, rsync (`make bench`)
#   scripts/setup.sh fuzz      build + clang and its sanitizer runtime (`make fuzz`)
#   scripts/setup.sh format    clang-format, and git to list the files (`make format`, `make format-check`)
#   scripts/setup.sh tidy      build + clang-tidy and git (`make tidy`)
#   scripts/setup.sh all       every package above
# Safe to run again: packages already present are skipped. Needs root (or sudo) when something is missing.
#
# The tests start private instances of dovecot, postfix and haproxy on loopback; the system services those packages
# bring are not wanted. While they are installed a policy-rc.d guard keeps the package scripts from starting
# any service, and on a machine run by systemd the services this run installed are then stopped and
# disabled (the set-up says so). Services that were installed before are left as they are.
set -euo pipefail

build=(cmake make g++ pkg-config libasio-dev libzstd-dev libcli11-dev
  libsqlite3-dev libgmime-3.0-dev libcurl4-openssl-dev libssl-dev)
# The private mail servers of the tests and of the mail benchmarks.
mail_servers=(dovecot-imapd dovecot-pop3d postfix openssl procps)
# The Debian package and its service unit are checked with dpkg-deb, lintian and systemd-analyze; the
# Python package is installed with pip from Debian's setuptools and wheel, without an index.
packaging=(dpkg-dev file lintian systemd)
python_install=(python3-pip python3-setuptools python3-wheel python3-venv)
test=(libgtest-dev libgmock-dev python3 python3-pytest zstd rsync man-db haproxy "${mail_servers[@]}"
  "${packaging[@]}" "${python_install[@]}")
bench=(libbenchmark-dev python3 zstd rsync "${mail_servers[@]}")
fuzz=(clang libclang-rt-14-dev)
format=(clang-format-14 git)
tidy=(clang-tidy-14 git)
profile=${1:-build}
case $profile in
  build) packages=("${build[@]}") ;;
  test) packages=("${build[@]}" "${test[@]}") ;;
  bench) packages=("${build[@]}" "${bench[@]}") ;;
  fuzz) packages=("${build[@]}" "${fuzz[@]}") ;;
  package) packages=("${build[@]}" "${packaging[@]:0:2}") ;;
  format) packages=("${format[@]}") ;;
  tidy) packages=("${build[@]}" "${tidy[@]}") ;;
  all) packages=("${build[@]}" "${test[@]}" "${bench[@]}" "${fuzz[@]}" "${format[@]}" "${tidy[@]}") ;;
  *)
    echo "setup: unknown profile '$profile' (build, test, bench, fuzz, package, format, tidy or all)" >&2
    exit 2
    ;;
esac

installed() { dpkg-query -W -f='${Status}' "$1" 2> /dev/null | grep -q 'install ok installed'; }

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  # A fresh Debian whose installation set a root password has no sudo.
  command -v sudo > /dev/null || {
    echo "setup: that needs root: run 'scripts/setup.sh $profile' as root, or install sudo" >&2
    exit 1
  }
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

# The servers among the missing packages (mail, the balancer): their services must not run after the set-up.
new_services=()
for p in "${missing[@]}"; do
  case $p in
    dovecot-*) [[ " ${new_services[*]} " == *" dovecot "* ]] || new_services+=(dovecot) ;;
    postfix) new_services+=(postfix) ;;
    haproxy) new_services+=(haproxy) ;;  # the deployment test runs a balancer of its own
  esac
done

guard=/usr/sbin/policy-rc.d
placed_guard=0
if [ ${#new_services[@]} -gt 0 ]; then
  # postfix asks how to set itself up: the mail tests write their own configuration, so it writes none.
  echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
  if [ ! -e "$guard" ]; then
    # Exit status 101 tells the package scripts that starting a service is not allowed.
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$guard" > /dev/null
    $sudo chmod 755 "$guard"
    placed_guard=1
  fi
fi
remove_guard() { [ "$placed_guard" -eq 0 ] || $sudo rm -f "$guard"; }
trap remove_guard EXIT

$sudo apt-get update -qq
$sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"

if [ ${#new_services[@]} -gt 0 ] && [ -d /run/systemd/system ]; then
  echo "setup: stopping and disabling the system services ${new_services[*]}:" \
    "the tests run private instances of their own"
  for s in "${new_services[@]}"; do
    $sudo systemctl disable --now "$s" > /dev/null 2>&1 || true
  done
fi
