#!/usr/bin/env bash
# tests/capi/libcxx_app_check.sh APP LIBRARY COMMAND...: checks that APP uses libc++ while
# LIBRARY uses libstdc++ (two C++ standard libraries in one process, so nothing of either
# may cross), then runs COMMAND.
set -uo pipefail
app=$1 library=$2
# grep reads all it is given (no -q): a writer cut off by an early exit would fail the pipe.
shift 2
ldd "$app" | grep 'libc++\.so' >/dev/null || { echo "$app does not use libc++"; exit 1; }
ldd "$library" | grep 'libstdc++\.so' >/dev/null || { echo "$library does not use libstdc++"; exit 1; }
if nm -D --undefined-only "$app" | grep '__cxx11' >/dev/null; then
  echo "$app needs libstdc++ symbols"
  exit 1
fi
exec "$@"
