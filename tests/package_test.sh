#!/usr/bin/env bash
# make package's Debian packages: built as `make package` builds them (CPack's DEB generator), their fields
# and files checked with dpkg-deb, lintian without errors, the service unit through systemd-analyze verify
# (and its sandboxing through systemd-analyze security), and the packaged tool serving with the packaged
# settings file until SIGTERM stops it in order.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
src=$(cd "$2" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"
for tool in dpkg-deb dpkg-shlibdeps lintian systemd-analyze; do
  command -v "$tool" > /dev/null || fail "$tool is missing: run scripts/setup.sh test"
done
fail_details() { for log in "$work"/*.log; do echo "--- $log" >&2; tail -20 "$log" >&2; done; }

# The packages, as the Makefile's package target makes them (into a folder of this test's own).
make -C "$src" -s package PACKAGE_BUILD="$work/build" JOBS="$(($(nproc) < 4 ? $(nproc) : 4))" > "$work/package.log" 2>&1 \
  || fail "make package failed"
version=$(sed -n 's/^project(SWMail VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
arch=$(dpkg --print-architecture)
deb="$work/build/swmail_${version}-1_${arch}.deb"
dev="$work/build/swmail-dev_${version}-1_${arch}.deb"
[ -f "$deb" ] && [ -f "$dev" ] || fail "packages not made: $(ls "$work/build"/*.deb 2>&1)"

# Fields: the dependencies from dpkg-shlibdeps, the -dev package tied to this very version.
field() { dpkg-deb --field "$1" "$2"; }
[ "$(field "$deb" Package)" = swmail ] && [ "$(field "$deb" Version)" = "$version-1" ] \
  || fail "swmail's fields: $(dpkg-deb --info "$deb")"
depends=$(field "$deb" Depends)
for library in libc6 libstdc++6 libzstd1 libsqlite3-0 libgmime-3.0-0 libssl3 libcurl4 adduser; do
  tr ',' '\n' <<< "$depends" | sed 's/^ *//; s/ .*//' | grep -qxF "$library" \
    || fail "swmail does not depend on $library: $depends"
done
[ "$(field "$dev" Depends)" = "swmail (= $version-1)" ] || fail "swmail-dev depends on: $(field "$dev" Depends)"

# Files: the library, the tool with its manual and completion, the service and its settings; and the
# headers, the CMake package and the pkg-config file in swmail-dev.
dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' > "$work/files.txt"
dpkg-deb --contents "$dev" | awk '{print $6}' | sed 's|^\./|/|' > "$work/dev-files.txt"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for file in /usr/bin/swmail "/usr/lib/$multiarch/libswmail.so.1" /usr/share/man/man1/swmail.1.gz \
  /usr/share/bash-completion/completions/swmail /lib/systemd/system/swmail-serve.service \
  /etc/swmail/serve.conf /usr/share/doc/swmail/copyright /usr/share/doc/swmail/changelog.Debian.gz; do
  grep -qxF "$file" "$work/files.txt" || fail "swmail lacks $file"
done
for file in /usr/include/swmail/sync_server.hpp "/usr/lib/$multiarch/libswmail.so" \
  "/usr/lib/$multiarch/cmake/SWMail/SWMailConfig.cmake" "/usr/lib/$multiarch/pkgconfig/swmail.pc"; do
  grep -qxF "$file" "$work/dev-files.txt" || fail "swmail-dev lacks $file"
done
grep -q '^/usr/include/' "$work/files.txt" && fail "headers in the runtime package"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qxF /etc/swmail/serve.conf \
  || fail "the settings file is no conffile"

# lintian: warnings may stay, errors may not.
lintian --no-tag-display-limit "$deb" "$dev" > "$work/lintian.log" 2>&1 || true
grep -q '^E: ' "$work/lintian.log" && fail "lintian errors: $(grep '^E: ' "$work/lintian.log")"

# The unit, verified in a root made of the package and this system's units, with nothing said at all
# (unknown settings are only warned of); and sandboxed as a network daemon is.
root="$work/root"
dpkg-deb -x "$deb" "$root"
cp -a /lib/systemd/system/. "$root/lib/systemd/system/"
cp "$root/lib/systemd/system/swmail-serve.service" "$work/"
systemd-analyze verify --man=no --root="$root" /lib/systemd/system/swmail-serve.service > "$work/verify.log" 2>&1 \
  || fail "systemd-analyze verify failed"
[ ! -s "$work/verify.log" ] || fail "systemd-analyze verify: $(cat "$work/verify.log")"
systemd-analyze security --offline=true --man=no --root="$root" --threshold=20 \
  /lib/systemd/system/swmail-serve.service > "$work/security.log" 2>&1 \
  || fail "the unit's exposure is over 2.0: $(tail -n 1 "$work/security.log")"
unit="$root/lib/systemd/system/swmail-serve.service"
for setting in 'User=swmail' 'ProtectSystem=strict' 'NoNewPrivileges=yes' 'ReadWritePaths=/var/lib/swmail/received' \
  'LoadCredential=ids:/etc/swmail/ids' \
  'ExecStart=/usr/bin/swmail serve --config /etc/swmail/serve.conf --ids-file ${CREDENTIALS_DIRECTORY}/ids'; do
  grep -qxF "$setting" "$unit" || fail "the unit lacks $setting"
done
grep -qxF "out = /var/lib/swmail/received" "$root/etc/swmail/serve.conf" || fail "serve.conf's out is not the unit's folder"

# The packaged tool, with the packaged settings as the unit runs it (the folder and the identifiers as the
# service would have them, the port the system's choice): it serves a put, and SIGTERM stops it with 0.
export LD_LIBRARY_PATH="$root/usr/lib/$multiarch"
[ "$("$root/usr/bin/swmail" --version)" = "swmail $version" ] || fail "packaged tool: $("$root/usr/bin/swmail" --version)"
mkdir -m 700 "$work/received" "$work/credentials"
printf 'client-id = STORE-0001\nserver-id = HEAD-OFFICE\n' > "$work/credentials/ids"
chmod 400 "$work/credentials/ids"
"$root/usr/bin/swmail" serve --config "$root/etc/swmail/serve.conf" --ids-file "$work/credentials/ids" \
  --port 0 --bind 127.0.0.1 --out "$work/received" > "$work/serve.log" 2>&1 &
server=$!
pids+=("$server")
wait_for "$work/serve.log" '^listening on port'
port=$(awk '/^listening on port/ {print $4; exit}' "$work/serve.log")
printf 'week 51' > "$work/week51.csv"
expect 0 "$root/usr/bin/swmail" put "$work/week51.csv" --to "127.0.0.1:$port" --client-id STORE-0001 \
  --server-id HEAD-OFFICE
cmp -s "$work/received"/received-*.bin "$work/week51.csv" || fail "the put was not stored"
kill -TERM "$server"
rc=0
wait "$server" || rc=$?
[ "$rc" -eq 0 ] || fail "SIGTERM: the server exited with $rc"
grep -q '^stopped$' "$work/serve.log" || fail "no 'stopped' on SIGTERM: $(cat "$work/serve.log")"
echo "packages: fields, files, lintian without errors, the unit verified, the packaged server stopped by SIGTERM"
