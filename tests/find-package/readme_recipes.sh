#!/usr/bin/env bash
# The README's recipes as the README writes them, against an installed prefix: its C++ example
# built with its pkg-config command line, the same program built by a CMake project made of its
# find_package lines, and its C call of zelvo_library_version compiled. Only the placeholders
# are replaced: my_app.cpp and /opt/zelvo.
#   readme_recipes.sh README PREFIX SCRATCH_DIR CXX CC
set -euo pipefail
readme=$1 prefix=$2 scratch=$3 cxx=$4 cc=$5
rm -rf "$scratch"
mkdir -p "$scratch/cmake"

# The fenced block that starts with the line $1 (up to its closing fence).
block() {
  awk -v first="$1" '
    $0 == first && !inside { inside = 1 }
    inside && /^```$/ { exit }
    inside { print }' "$readme"
}
# The one line of the README that starts with $1.
line() {
  local found
  found=$(grep -F -- "$1" "$readme" | head -n 1)
  [ -n "$found" ] || { echo "README.md has no line with: $1" >&2; exit 1; }
  printf '%s\n' "$found"
}

# "Using the library": the data class at file scope, the statements in main.
example=$(block '#include <zelvo/analytics/Session.h>')
[ -n "$example" ] || { echo "README.md: the C++ example is missing"; exit 1; }
{
  sed '/^AnalyticsSession session/,$d' <<<"$example"
  echo 'int main() {'
  sed -n '/^AnalyticsSession session/,$p' <<<"$example"
  echo '  return result == Zelvo::Analytics::Emitters::Success ? 0 : 1;'
  echo '}'
} >"$scratch/my_app.cpp"

# With pkg-config.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
command=$(line 'g++ -std=c++17 my_app.cpp $(pkg-config')
command=${command//g++/$cxx}
command=${command//\/opt\/zelvo/$prefix}
(cd "$scratch" && eval "$command -o my_app") || { echo "README's pkg-config line failed: $command"; exit 1; }
[ -x "$scratch/my_app" ] || { echo "the pkg-config line built nothing"; exit 1; }

# With CMake: the README's two lines in a project of one program.
{
  echo 'cmake_minimum_required(VERSION 3.25)'
  echo 'project(my_app LANGUAGES CXX)'
  echo 'add_executable(my_app my_app.cpp)'
  block '```cmake' | sed 1d | grep -F -e find_package -e target_link_libraries
} >"$scratch/cmake/CMakeLists.txt"
cp "$scratch/my_app.cpp" "$scratch/cmake/"
cmake -S "$scratch/cmake" -B "$scratch/cmake/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" >"$scratch/cmake.log" 2>&1 &&
  cmake --build "$scratch/cmake/build" >>"$scratch/cmake.log" 2>&1 ||
  { cat "$scratch/cmake.log"; echo "README's CMake lines failed"; exit 1; }

# The C call of zelvo_library_version, in a C99 program.
call=$(grep -o 'ZelvoText v; zelvo_library_version(&v);' "$readme" | head -n 1)
[ -n "$call" ] || { echo "README.md: the zelvo_library_version call is missing"; exit 1; }
printf '#include <stdio.h>\n#include <zelvo/analytics/zelvo_analytics.h>\nint main(void) {\n  %s\n  return puts(v.data) < 0;\n}\n' \
  "$call" >"$scratch/version.c"
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic -c "$scratch/version.c" -I"$prefix/include" \
  -o "$scratch/version.o" || { echo "README's zelvo_library_version call does not compile"; exit 1; }
echo "readme recipes: pkg-config, CMake and the C call built"
