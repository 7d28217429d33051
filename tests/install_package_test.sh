#!/usr/bin/env bash
# Installs SWMail with another prefix than the configured one, moves the installed tree, and builds a
# consumer against it twice: through find_package and through pkg-config; then the tool's sources against
# it. Checks that the shared library carries its SOVERSION and exports the public interface (with the
# internal tier of the tool's headers) only.
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S "$source_dir" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DSWMAIL_TESTS=OFF -DSWMAIL_BENCH=OFF \
  -DSWMAIL_TOOLS=ON -DCMAKE_INSTALL_PREFIX="$work/configured" > "$work/configure.log"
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
# The installed tree alone serves pkg-config (as swmail-dev alone does, which depends on no other -dev
# package): only the shared library is installed, and it carries its own dependencies.
PKG_CONFIG_LIBDIR="$pc_dir" PKG_CONFIG_PATH='' pkg-config --cflags --libs swmail > "$work/pc-alone.log" 2>&1 ||
  { echo "swmail.pc needs other packages' pkg-config files:"; cat "$work/pc-alone.log"; exit 1; }
flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs swmail)
g++ -std=c++20 "$source_dir/tests/package_consumer/main.cpp" $flags -o "$work/consumer-pc"
[ "$(LD_LIBRARY_PATH="$(dirname "$library")" "$work/consumer-pc")" = "$out" ] ||
  { echo "pkg-config consumer differs"; exit 1; }
# The tool's own sources build against the installed tree alone (through pkg-config): the headers, their
# internal tier included, and the shared library's exports are all that it uses of the library.
mkdir "$work/tool-objects"
jobs=$(($(nproc) < 4 ? $(nproc) : 4))
printf '%s\0' "$source_dir"/tools/swmail/*.cpp | xargs -0 -P "$jobs" -I '{}' sh -c \
  'g++ -std=c++20 -c $1 -I"$2" "$3" -o "$4/$(basename "$3" .cpp).o"' _ \
  "$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags swmail)" "$source_dir/tools/swmail" '{}' "$work/tool-objects" \
  > "$work/tool-build.log" 2>&1 || { echo "the tool does not compile against the installed headers:"; tail -20 "$work/tool-build.log"; exit 1; }
g++ "$work/tool-objects"/*.o $(PKG_CONFIG_PATH="$pc_dir" pkg-config --libs swmail) -pthread -o "$work/tool-pc" \
  > "$work/tool-link.log" 2>&1 || { echo "the tool does not link against the installed library:"; grep -m 20 'undefined' "$work/tool-link.log"; exit 1; }
# The tool, with its man page and completion where Debian puts them.
tool="$work/prefix/bin/swmail"
man_page="$work/prefix/share/man/man1/swmail.1"
completion="$work/prefix/share/bash-completion/completions/swmail"
version=$(sed -n 's/^project(SWMail VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[ "$("$tool" --version)" = "swmail $version" ] || { echo "installed tool: $("$tool" --version)"; exit 1; }
[ "$(LD_LIBRARY_PATH="$(dirname "$library")" "$work/tool-pc" --version)" = "swmail $version" ] ||
  { echo "the tool built against the installed tree: $(LD_LIBRARY_PATH="$(dirname "$library")" "$work/tool-pc" --version)"; exit 1; }
[ -f "$man_page" ] && [ -f "$completion" ] || { echo "man page or completion not installed"; exit 1; }
if command -v man > /dev/null; then
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=100 man --warnings -l "$man_page" 2>&1 > "$work/man.txt")
  [ -z "$warnings" ] || { echo "the man page has faults: $warnings"; exit 1; }
  grep -q "EXIT STATUS" "$work/man.txt" || { echo "the man page does not render"; exit 1; }
fi
# Every command of the tool, and every command under one, has its place in the man page.
commands() { "$@" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }'; }
for command in $(commands "$tool"); do
  grep -q "^\.SS \"swmail $command" "$man_page" || { echo "the man page lacks 'swmail $command'"; exit 1; }
  for sub in $(commands "$tool" "$command"); do
    grep -q "^\.SS \"swmail $command $sub" "$man_page" \
      || { echo "the man page lacks 'swmail $command $sub' (tools/swmail.1)"; exit 1; }
  done
done
complete_line() {  # the completions bash offers for a command line (a trailing space starts a new word)
  PATH="$work/prefix/bin:$PATH" bash -c 'source "$1"; read -ra COMP_WORDS <<< "$2"; [[ $2 == *" " ]] &&
    COMP_WORDS+=(""); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _swmail; echo "${COMPREPLY[*]}"' _ "$completion" "$1"
}
[ "$(complete_line "swmail progr")" = "programs" ] || { echo "completion of a command: $(complete_line "swmail progr")"; exit 1; }
[ "$(complete_line "swmail --registry r.db programs li")" = "list" ] || { echo "completion under a command"; exit 1; }
[ "$(complete_line "swmail compress --lev")" = "--level" ] || { echo "completion of an option"; exit 1; }
echo "installed package consumed through CMake and pkg-config, the tool built against it; tool, man page and completion installed"
