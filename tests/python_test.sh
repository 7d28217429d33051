#!/usr/bin/env bash
# The Python package (python/swmail) with pytest, against this build's shared library and tool.
set -euo pipefail
trap 'echo "python_test: line $LINENO failed: $BASH_COMMAND" >&2' ERR
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
library="$build/src/libswmail.so.1"
# A library built with the sanitizers needs their run times loaded first into the Python process.
if ldd "$library" | grep libasan > /dev/null; then
  preload=""
  for runtime in libasan.so libubsan.so libstdc++.so; do
    file=$(g++ -print-file-name=$runtime)
    [ -e "$file" ] && preload="$preload $file"
  done
  export LD_PRELOAD="${preload# }"
  export ASAN_OPTIONS="detect_leaks=0:${ASAN_OPTIONS:-}"
fi
# The Debian interpreter has the Debian pytest (python3-pytest); another python3 first on PATH may not.
python=python3
"$python" -m pytest --version > /dev/null 2>&1 || python=/usr/bin/python3
# The TLS put needs certificates; without them it is skipped (the C program puts with TLS as well).
certs="$work/certs"
bash "$src/tests/make_test_certs.sh" "$certs" || { echo "python_test: cannot make the test certificates" >&2; certs=""; }
cd "$work"
SWMAIL_LIBRARY="$library" SWMAIL_TOOL="$build/swmail" SWMAIL_TEST_CERTS="$certs" PYTHONPATH="$src/python" \
  PYTHONDONTWRITEBYTECODE=1 "$python" -m pytest -q -p no:cacheprovider "$src/python/tests"
