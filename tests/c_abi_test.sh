#!/usr/bin/env bash
# The C interface, from the C program tests/c_abi/c_abi_test.c, against a registry of its own.
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$src/tests/make_test_certs.sh" "$work/certs"
# The e-mail program "HQ" of a local post office, whose mailbox the program fills with data mails.
"$build/swmail" --registry "$work/registry.db" -q programs add HQ --post-office "$work/po" \
  --address hq@example.test
SWMAIL_REGISTRY="$work/registry.db" SWMAIL_WORK_DIR="$work/work" "$build/tests/swmail_c_abi_test" "$work/certs" \
  "$work/po/hq@example.test"
