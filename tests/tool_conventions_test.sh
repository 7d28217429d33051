#!/usr/bin/env bash
# The tool's command-line conventions: the version, unknown commands and options named with a suggestion,
# and the global options accepted after the command and listed in its help.
set -euo pipefail
tool="$1/swmail"
source_dir=$2
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"

version=$(sed -n 's/^project(SWMail VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"
[ "$("$tool" --version)" = "swmail $version" ] || fail "--version said: $("$tool" --version)"
[ "$("$tool" version)" = "swmail $version" ] || fail "version said: $("$tool" version)"

# command line | the first line on standard error (exit status 2 for each)
while IFS='|' read -r args expected; do
  set +e
  err=$(eval "\"$tool\" $args" 2>&1 >/dev/null); rc=$?
  set -e
  [ $rc -eq 2 ] || fail "'$args' exited with $rc"
  [ "$(head -1 <<< "$err")" = "$expected" ] || fail "'$args' said: $err"
done <<'CASES'
sreve|swmail: 'sreve' is not a command of 'swmail'; did you mean 'serve'?
programs lst|swmail: 'lst' is not a command of 'swmail programs'; did you mean 'list'?
mail tset --to a@example.test|swmail: 'tset' is not a command of 'swmail mail'; did you mean 'test'?
frobnicate|swmail: 'frobnicate' is not a command of 'swmail'
compress --levle 3 a b|swmail: unknown option '--levle'; did you mean '--level'?
put --tiemout=3 f --to h:1 --client-id c --server-id s|swmail: unknown option '--tiemout'; did you mean '--timeout'?
programs|swmail: 'swmail programs' needs a command: list, add, remove, default, use, check
compress a b c|swmail: unexpected argument 'c'
CASES
grep -q "Run 'swmail programs --help' for more information." <<< "$("$tool" programs lst 2>&1)" \
  || fail "no pointer to the command's help"

# Global options before or after the command, and in every command's help.
"$tool" --registry "$work/a.db" programs add A --post-office "$work/po" --address a@example.test > /dev/null
"$tool" programs add B --post-office "$work/po" --address b@example.test --registry "$work/a.db" > /dev/null
listing=$("$tool" programs list --registry "$work/a.db")
[ "$(cut -c1 <<< "$listing" | tr -d '\n')" = "AB" ] || fail "global option after the command: $listing"
for command in "programs list" "compress" "mail test" "serve"; do
  help=$("$tool" $command --help)
  grep -q -- "--registry" <<< "$help" && grep -q -- "--work-dir" <<< "$help" \
    || fail "'$command --help' does not list the global options"
done
# -q leaves only errors; status goes to standard error, never to standard output.
[ -z "$("$tool" -q programs add C --post-office "$work/po" --address c@example.test --registry "$work/a.db" 2>&1)" ] \
  || fail "programs add -q said something"
out=$("$tool" programs add C --post-office "$work/po" --address c@example.test --registry "$work/a.db" 2> /dev/null)
[ -z "$out" ] || fail "programs add wrote status to standard output: $out"
"$tool" programs remove C --registry "$work/a.db"
err=$("$tool" mail message --to nobody@example.test --subject x --registry "$work/a.db" --quiet 2>&1 > /dev/null) \
  && fail "a message to nobody was sent"
[ "$err" = "swmail: Unknown recipient: nobody@example.test" ] || fail "-q kept more than the error: $err"
for flag in -q --quiet -v --verbose; do
  "$tool" checksum "$flag" x > /dev/null || fail "checksum does not take $flag"
done

# Values are checked before anything runs: a bad one is exit 2.
while IFS='|' read -r args pattern; do
  set +e
  err=$(eval "\"$tool\" $args" 2>&1 >/dev/null); rc=$?
  set -e
  [ $rc -eq 2 ] && grep -q -- "$pattern" <<< "$err" || fail "'$args' ($rc): $err"
done <<'CASES'
compress --level 23 in out|--level
compress --level -131073 in out|--level
checksum $'\xff'|UTF-8
put f --to localhost:1 --client-id $'\xc3\x28' --server-id s|UTF-8
serve --port 0 --out . --client-id c --server-id $'\xed\xa0\x80'|UTF-8
CASES
[ "$("$tool" checksum "é")" = "$("$tool" checksum --json "é" | python3 -c 'import json,sys; print(json.load(sys.stdin)["checksum"])')" ] \
  || fail "checksum of a UTF-8 text"

# Machine-readable output, read back with Python's json module.
[ "$("$tool" programs list --json --registry "$work/none.db" 2> "$work/stderr")" = "[]" ] || fail "empty JSON list"
grep -q "No Mail Clients are installed" "$work/stderr" || fail "the empty list is not said on standard error"
"$tool" programs add 'Q"uote' --post-office "$work/po" --address q@example.test --registry "$work/a.db" > /dev/null
"$tool" programs use B --registry "$work/a.db"
"$tool" programs list --json --registry "$work/a.db" | python3 -c '
import json, sys
programs = json.load(sys.stdin)
assert [p["name"] for p in programs] == ["A", "B", "Q\"uote"], programs
assert [(p["default"], p["host"]) for p in programs] == [(True, False), (False, True), (False, False)], programs
assert programs[0]["values"]["Address"] == "a@example.test" and programs[0]["values"]["Backend"] == "maildir"
' || fail "programs list --json"
for text in STORE-0001 'tab	"quote" \back'; do
  plain=$("$tool" checksum "$text")
  "$tool" checksum --json "$text" | python3 -c '
import json, sys
got = json.load(sys.stdin)
assert got == {"text": sys.argv[1], "checksum": int(sys.argv[2])}, got
' "$text" "$plain" || fail "checksum --json of $text"
done
set +e
online=$("$tool" online --json); rc=$?
set -e
python3 -c '
import json, sys
got = json.loads(sys.argv[1])
assert set(got) == {"online", "flags", "description"} and got["online"] == (sys.argv[2] == "0"), got
' "$online" "$rc" || fail "online --json ($rc): $online"
echo "tool conventions test passed"
