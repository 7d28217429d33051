#!/usr/bin/env bash
# swmail typelib (text and JSON), swmail register / unregister against a registry file of its own.
set -euo pipefail
tool="$1/swmail"
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"

idl=$("$tool" typelib)
grep -q '^library SWMail$' <<< "$idl" || fail "no library line"
grep -q 'coclass CMail' <<< "$idl" || fail "no CMail class"
grep -q '\[id(0x6003002A), helpstring("[^"]*")\] VARIANT_BOOL SendTo(\[in, out\] VARIANT\* bytArrData' <<< "$idl" || fail "CMail.SendTo: $idl"
"$tool" typelib --json | python3 -c '
import json, sys
lib = json.load(sys.stdin)
assert lib["guid"] == "{6F43FB9D-06D2-4942-97A3-04AD785534ED}" and lib["version"] == "1.3"
assert [c["progid"] for c in lib["classes"]] == ["SWMail.CSyncServer", "SWMail.CSyncClient", "SWMail.CZipLibMemToMem", "SWMail.CMail"]
mail = lib["classes"][3]
assert [m["dispid"] for m in mail["events"]["members"]] == [1, 2, 3, 4, 5]
' || fail "the JSON form"

reg() { "$tool" --registry "$work/r.db" "$@"; }
reg programs add A --post-office "$work/po" --address a@example.test > /dev/null
dump() {  # every key and value of the registry file
  python3 -c 'import sqlite3, sys
for row in sqlite3.connect(sys.argv[1]).execute("SELECT k.id, k.parent, k.name, v.name, v.data FROM keys k LEFT JOIN vals v ON v.key = k.id ORDER BY 1, 4"):
    print("|".join("" if x is None else str(x) for x in row))' "$work/r.db"
}
before=$(dump)
reg -q register --library /opt/swmail/lib/libswmail.so.1
once=$(dump)
reg -q register --library /opt/swmail/lib/libswmail.so.1
[ "$(dump)" = "$once" ] || fail "registering twice changed the registry"
grep -q 'InprocServer32||/opt/swmail/lib/libswmail.so.1' <<< "$once" || fail "no library path: $once"
reg -q unregister
[ "$(dump)" = "$before" ] || fail "unregister did not leave the registry as it was"

# Several processes registering into one new registry file at once all succeed: each waits its turn.
for round in $(seq 8); do
  fresh="$work/concurrent-$round/registry.db"
  pids=()
  for i in $(seq 13); do
    "$tool" --registry "$fresh" -q register --library /opt/swmail/lib/libswmail.so.1 2> "$work/register-$i.err" &
    pids+=($!)
  done
  failed=0
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || { failed=$((failed + 1)); cat "$work/register-$((i + 1)).err" >&2; }
  done
  [ "$failed" -eq 0 ] || fail "$failed of 13 concurrent registrations failed (round $round)"
done
