#!/usr/bin/env bash
# Installs SWMail with another prefix than the configured one, moves the installed tree, and builds a
# consumer against it twice: through find_package and through pkg-config. Checks that the shared library
# carries its SOVERSION and exports the public interface only.
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S "$source_dir" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DSWMAIL_TESTS=OFF -DSWMAIL_BENCH=OFF \
  -DSWMAIL_TOOLS=OFF -DCMAKE_INSTALL_PREFIX="$work/configured" > "$work/configure.log"
cmake --build "$work/build" -j "$(nproc)" > "$work/build.log"
cmake --install "$work/build" --prefix "$work/staged" > "$work/install.log"
mv "$work/staged" "$work/prefix"  # nothing of the install may point at where it was made
[ ! -e "$work/configured" ] || { echo "the install wrote into the configured prefix"; exit 1; }

library=$(find "$work/prefix" -name 'libswmail.so.*.*' | head -n 1)
[ -n "$library" ] || { echo "no versioned libswmail.so installed"; exit 1; }
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libswmail.so.1" ] || { echo "unexpected SONAME: $soname"; exit 1; }
exported=$(nm -DC --defined-only "$library")
grep -q 'swmail::StringChecksum' <<<"$exported" || { echo "public function not exported"; exit 1; }
if grep -q 'swmail::FrameReader' <<<"$exported"; then
  echo "internal class exported"
  exit 1
fi
[ -z "$(find "$work/prefix" -name '*.a')" ] || { echo "a static library was installed"; exit 1; }

cmake -S "$source_dir/tests/package_consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" \
  > "$work/consumer.log"
cmake --build "$work/consumer" > "$work/consumer-build.log"
out=$("$work/consumer/consumer")
[ "$out" = "7 -176951920" ] || { echo "unexpected consumer output: $out"; exit 1; }

pc_dir=$(dirname "$(find "$work/prefix" -name swmail.pc | head -n 1)")
pc_prefix=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=prefix swmail)
[ "$(realpath "$pc_prefix")" = "$(realpath "$work/prefix")" ] || { echo "swmail.pc prefix: $pc_prefix"; exit 1; }
flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs swmail)
g++ -std=c++20 "$source_dir/tests/package_consumer/main.cpp" $flags -o "$work/consumer-pc"
[ "$(LD_LIBRARY_PATH="$(dirname "$library")" "$work/consumer-pc")" = "$out" ] ||
  { echo "pkg-config consumer differs"; exit 1; }
echo "installed package consumed through CMake and pkg-config"
