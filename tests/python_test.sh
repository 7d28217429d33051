#!/usr/bin/env bash
# The Python package (python/swmail) with pytest, against this build's shared library and tool.
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
library="$build/src/libswmail.so.1"
# A library built with the sanitizers needs their run times loaded first into the Python process.
if ldd "$library" | grep -q libasan; then
  preload=""
  for runtime in libasan.so libubsan.so; do
    file=$(${CXX:-g++} -print-file-name=$runtime)
    [ -e "$file" ] && preload="$preload $file"
  done
  export LD_PRELOAD="${preload# }"
  export ASAN_OPTIONS="detect_leaks=0:${ASAN_OPTIONS:-}"
fi
# The Debian interpreter has the Debian pytest (python3-pytest); another python3 first on PATH may not.
python=python3
"$python" -m pytest --version > /dev/null 2>&1 || python=/usr/bin/python3
bash "$src/tests/make_test_certs.sh" "$work/certs"
cd "$work"
SWMAIL_LIBRARY="$library" SWMAIL_TOOL="$build/swmail" SWMAIL_TEST_CERTS="$work/certs" PYTHONPATH="$src/python" \
  PYTHONDONTWRITEBYTECODE=1 "$python" -m pytest -q -p no:cacheprovider "$src/python/tests"
