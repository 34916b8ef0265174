#!/usr/bin/env bash
# tests/capi/libcxx_app_check.sh APP LIBRARY COMMAND...: checks that APP uses libc++ while
# LIBRARY uses libstdc++ (two C++ standard libraries in one process, so nothing of either
# may cross), then runs COMMAND.
set -uo pipefail
app=$1 library=$2
shift 2
ldd "$app" | grep -q 'libc++\.so' || { echo "$app does not use libc++"; exit 1; }
ldd "$library" | grep -q 'libstdc++\.so' || { echo "$library does not use libstdc++"; exit 1; }
if nm -D --undefined-only "$app" | grep -q '__cxx11'; then
  echo "$app needs libstdc++ symbols"
  exit 1
fi
exec "$@"
