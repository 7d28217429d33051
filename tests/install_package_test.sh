#!/usr/bin/env bash
# Installs SWMail into a temporary prefix and builds a consumer against it twice: through find_package and
# through pkg-config.
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S "$source_dir" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DSWMAIL_TESTS=OFF -DSWMAIL_BENCH=OFF \
  -DSWMAIL_TOOLS=OFF -DCMAKE_INSTALL_PREFIX="$work/prefix" > "$work/configure.log"
cmake --build "$work/build" -j "$(nproc)" > "$work/build.log"
cmake --install "$work/build" > "$work/install.log"

cmake -S "$source_dir/tests/package_consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" \
  > "$work/consumer.log"
cmake --build "$work/consumer" > "$work/consumer-build.log"
out=$("$work/consumer/consumer")
[ "$out" = "7 -176951920" ] || { echo "unexpected consumer output: $out"; exit 1; }

pc_dir=$(dirname "$(find "$work/prefix" -name swmail.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs swmail)
g++ -std=c++20 "$source_dir/tests/package_consumer/main.cpp" $flags -o "$work/consumer-pc"
[ "$("$work/consumer-pc")" = "$out" ] || { echo "pkg-config consumer differs"; exit 1; }
echo "installed package consumed through CMake and pkg-config"
