#!/bin/sh
# Builds every fuzz target (tests/fuzz/NAME_fuzz.cpp) with clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer (a report of either ends
# the run as a fault) against the program's sources, then runs each for a
# number of seconds on its seed corpus (tests/fuzz/corpus/NAME/).
#
#   tests/fuzz/build.sh [-b BUILD_DIR] [-j JOBS] [SECONDS [NAME...]]
#
# SECONDS defaults to 10; 0 only builds. NAMEs default to every target.
# Before fuzzing, each input kept in tests/fuzz/regressions/NAME/ (inputs
# that once found a fault) is run once; any failure there fails the script.
# New inputs found while running go to BUILD_DIR/corpus/NAME, never into the
# seed corpus; crashes are written to BUILD_DIR/crash/NAME/. The exit status
# is non-zero when a build fails or a target finds a fault.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build-fuzz"
jobs=4
while getopts b:j: flag; do
  case $flag in
    b) build=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) echo "usage: $0 [-b BUILD_DIR] [-j JOBS] [SECONDS [NAME...]]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
seconds=${1:-10}
[ $# -gt 0 ] && shift
case $seconds in
  ''|*[!0-9]*) echo "$0: SECONDS must be a whole number" >&2; exit 2 ;;
esac

CXX=${CXX:-clang++}
version=$(sed -n 's/^project(kelm VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
pkgs="libssl libcrypto zlib libidn2 uuid libpcre2-8 hiredis"
mkdir -p "$build/obj"
# Absolute, since the targets run from inside it.
build=$(cd "$build" && pwd)
# Compiler flags go through a response file so that the quoted macro
# values survive every shell in between.
rsp="$build/flags.rsp"
{
  echo "-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined,fuzzer-no-link"
  echo "-fno-sanitize-recover=undefined"
  echo "-I$root/src $(pkg-config --cflags $pkgs)"
  echo "-DKELM_VERSION=\\\"${version:-0}\\\" -DKELM_OS=\\\"$(uname -s)\\\""
  echo "-DKELM_LOCALEDIR=\\\"/usr/local/share/locale\\\" -DKELM_SYSCONFDIR=\\\"/usr/local/etc\\\""
  if pkg-config --exists libpsl; then
    echo "-DKELM_HAVE_PSL=1"
  fi
  if pkg-config --exists libbrotlidec; then
    echo "-DKELM_HAVE_BROTLI=1"
  fi
  if pkg-config --exists libzstd; then
    echo "-DKELM_HAVE_ZSTD=1"
  fi
} >"$rsp.new"
pkg-config --exists libpsl && pkgs="$pkgs libpsl"
pkg-config --exists libbrotlidec && pkgs="$pkgs libbrotlidec"
pkg-config --exists libzstd && pkgs="$pkgs libzstd"
libs="$(pkg-config --libs $pkgs) -lanl"
# Changed flags rebuild everything.
if ! cmp -s "$rsp.new" "$rsp"; then
  rm -f "$build"/obj/*.o
  mv "$rsp.new" "$rsp"
else
  rm -f "$rsp.new"
fi
export CXX rsp build

# Library objects: a source that does not compile (another module being
# written) is reported and left out; the link then says whether a target
# needed it.
ls "$root"/src/*.cpp | xargs -P "$jobs" -I{} sh -c '
  src=$1
  obj=$build/obj/$(basename "$src" .cpp).o
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$(dirname "$src")" -name "*.h" -newer "$obj" | head -n 1)" ]; then
    "$CXX" @"$rsp" -c "$src" -o "$obj.tmp" 2>"$obj.log" && mv "$obj.tmp" "$obj" ||
      { echo "fuzz build: $(basename "$src") does not compile, left out (see $obj.log)" >&2; rm -f "$obj" "$obj.tmp"; }
  fi' sh {}
rm -f "$build/libkelmfuzz.a"
ar rcs "$build/libkelmfuzz.a" "$build"/obj/*.o

if [ $# -eq 0 ]; then
  set --
  for f in "$here"/*_fuzz.cpp; do
    [ -e "$f" ] || continue
    n=$(basename "$f" _fuzz.cpp)
    set -- "$@" "$n"
  done
fi

status=0
for name in "$@"; do
  src="$here/${name}_fuzz.cpp"
  if [ ! -f "$src" ]; then
    echo "fuzz build: no target $src" >&2
    status=1
    continue
  fi
  bin="$build/${name}_fuzz"
  echo "== building $name"
  # shellcheck disable=SC2086 # libs is a list of words
  if ! "$CXX" @"$rsp" -fsanitize=fuzzer "$src" "$build/libkelmfuzz.a" $libs -o "$bin"; then
    status=1
    continue
  fi
  if [ -d "$here/regressions/$name" ] && [ -n "$(ls -A "$here/regressions/$name")" ]; then
    echo "== regressions of $name"
    "$bin" -runs=1 "$here/regressions/$name"/* >"$build/$name.regressions.log" 2>&1 ||
      { echo "fuzz: $name fails a regression input (see $build/$name.regressions.log)" >&2; status=1; }
  fi
  [ "$seconds" -eq 0 ] && continue
  mkdir -p "$build/corpus/$name" "$build/crash/$name"
  seeds="$here/corpus/$name"
  [ -d "$seeds" ] || seeds=
  echo "== running $name for $seconds s"
  (cd "$build" && "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/crash/$name/" -print_final_stats=1 \
      "$build/corpus/$name" $seeds) || status=1
done
exit $status
