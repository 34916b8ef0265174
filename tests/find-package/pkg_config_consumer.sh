#!/usr/bin/env bash
# A user's program built with pkg-config against an install in a fresh prefix, which is then
# moved elsewhere: the .pc file must still give the right paths.
#   pkg_config_consumer.sh BUILD_DIR SCRATCH_DIR CXX VERSION
set -euo pipefail
build=$1 scratch=$2 cxx=$3 version=$4
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$scratch"
mkdir -p "$scratch"
cmake --install "$build" --prefix "$scratch/installed" >/dev/null
mv "$scratch/installed" "$scratch/moved"

pc=$(find "$scratch/moved" -name ZelvoAnalytics.pc | head -n 1)
[ -n "$pc" ] || { echo "no ZelvoAnalytics.pc installed"; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_LIBDIR=$PKG_CONFIG_PATH   # only this package, never the system's

got=$(pkg-config --modversion ZelvoAnalytics)
[ "$got" = "$version" ] || { echo "pkg-config --modversion: $got, expected $version"; exit 1; }
libdir=$(pkg-config --variable=libdir ZelvoAnalytics)
case "$(cd "$libdir" && pwd)" in
  "$scratch/moved"/*) ;;
  *) echo "libdir $libdir is outside the moved prefix"; exit 1 ;;
esac

# shellcheck disable=SC2046  # the flags are meant to be split
"$cxx" -std=c++17 -o "$scratch/consumer" "$here/consumer.cpp" \
  $(pkg-config --cflags --libs ZelvoAnalytics) -Wl,-rpath,"$libdir"
"$scratch/consumer" "$version"
