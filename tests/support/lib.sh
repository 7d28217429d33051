# Common ground of the shell tests, sourced right after `set -euo pipefail`:
#   $work                   a fresh folder, removed on exit
#   pids                    background processes to end on exit (pids+=($!))
#   fail MESSAGE...         reports and exits 1; calls fail_details first when the test defines it
#                           (to show its logs)
#   expect CODE COMMAND...  runs the command, its output in $work/out.txt and $work/err.txt, and checks
#                           its exit status; a command that fails must say something
#   wait_for FILE PATTERN   until FILE has a line matching PATTERN (bounded)
# A test with processes of its own to end may define cleanup again; it must still remove $work.
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  if declare -F fail_details >/dev/null; then fail_details || true; fi
  exit 1
}
expect() {
  local want=$1
  shift
  local got=0
  "$@" >"$work/out.txt" 2>"$work/err.txt" || got=$?
  [ "$got" -eq "$want" ] || { cat "$work/err.txt" >&2; fail "expected exit $want, got $got: $*"; }
  [ "$got" -eq 0 ] || [ -s "$work/err.txt" ] || [ -s "$work/out.txt" ] || fail "exit $got without a message: $*"
}
wait_for() {
  for _ in $(seq 1 600); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  fail "nothing matching '$2' in $1"
}
