#!/usr/bin/env bash
# The Python package installs with pip without any package index: Debian's setuptools and wheel build it
# (--no-build-isolation --no-index), into a virtual environment that sees them.
# Usage: python_install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"
# pip builds in the folder it is given: a copy keeps the source tree clean.
cp -r "$src/python" "$work/python"
rm -rf "$work/python/build" "$work/python/"*.egg-info
# The Debian interpreter, which sees the Debian packages (another python3 may come first on PATH).
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
# No index at all: anything pip would have to fetch fails the install.
PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 "$work/venv/bin/pip" install -q --no-build-isolation \
  --no-index "$work/python" > "$work/pip.log" 2>&1 || { cat "$work/pip.log" >&2; fail "pip install"; }
version=$(sed -n 's/^project(SWMail VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ "$("$work/venv/bin/pip" show swmail 2> /dev/null | sed -n 's/^Version: //p')" = "$version" ] \
  || fail "installed version: $("$work/venv/bin/pip" show swmail 2>&1)"
# The package loads the library it is told of as it is imported.
library="$build/src/libswmail.so.1"
if ldd "$library" | grep -q libasan; then
  preload=""
  for runtime in libasan.so libubsan.so; do preload="$preload $(g++ -print-file-name=$runtime)"; done
  export LD_PRELOAD="${preload# }" ASAN_OPTIONS="detect_leaks=0:${ASAN_OPTIONS:-}"
fi
cd "$work"
where=$(SWMAIL_LIBRARY="$library" "$work/venv/bin/python" -c 'import swmail; print(swmail.__file__)')
[[ $where == "$work/venv/"* ]] || fail "swmail imported from $where, not from the environment"
# And works through it, once its classes are registered.
export SWMAIL_REGISTRY="$work/registry.db"
"$build/swmail" -q register --library "$library"
out=$(SWMAIL_LIBRARY="$library" "$work/venv/bin/python" -c '
import swmail
zip = swmail.Dispatch("SWMail.CZipLibMemToMem")
ok, packed = zip.Process(b"data" * 1000)
print(bool(ok), len(packed) < 4000)')
[ "$out" = "True True" ] || fail "the installed package: $out"
echo "pip install without an index: built with Debian's setuptools and wheel, imported, working"
