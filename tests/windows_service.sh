#!/usr/bin/env bash
# zelvo-analyticsd.exe as a Windows service, under Wine's service manager, in a private 32-bit
# prefix: --install-service registers it, the manager starts it (as Windows does at boot: Wine
# starts its automatic services when its service manager starts), it serves the CLI on the
# default pipe, `sc stop` stops it cleanly, --uninstall-service removes it.
#
# Wine's services end with the last ordinary process of the prefix, and its service manager
# with them, so a `cmd` reading from a pipe keeps them up while the test talks to them; the
# wineserver runs persistent (-p) until the test ends.
#   tests/windows_service.sh BIN_DIR
set -uo pipefail
bin=$(cd "${1:?usage: tests/windows_service.sh BIN_DIR}" && pwd)
command -v wine >/dev/null || { echo "wine is missing"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-winsvc.XXXXXX")
export WINEDEBUG=-all WINEPREFIX=$work/prefix
unset PARLEN_RPC_PIPE_PREFIX  # the installed service serves the default pipe
keep_pid=
keep_up() {
  mkfifo "$work/keep.$1"
  wine cmd <"$work/keep.$1" >/dev/null 2>&1 &
  keep_pid=$!
  exec 3>"$work/keep.$1"
}
let_go() {
  exec 3>&-
  # (Wine's own processes hold the pipe open too: the keeper is ended, not waited for.)
  if [ -n "$keep_pid" ]; then
    kill "$keep_pid" 2>/dev/null
    wait "$keep_pid" 2>/dev/null
  fi
  keep_pid=
}
cleanup() {
  let_go 2>/dev/null
  wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# state: the service's state as `sc query` names it (RUNNING, STOPPED), or nothing.
state() { wine sc query ZelvoAnalytics 2>/dev/null | tr -d '\r' | sed -n 's/.*STATE *: [0-9]  *\([A-Z_]*\).*/\1/p'; }
wait_for() {
  local want=$1 i
  for i in $(seq 60); do
    [ "$(state)" = "$want" ] && return 0
    sleep 0.5
  done
  return 1
}

wineboot -i >/dev/null 2>&1 || { echo "cannot make the Wine prefix"; exit 1; }
wineserver -p
service="$bin/zelvo-analyticsd.exe"
cli="$bin/zelvo-analytics.exe"
data='C:\ProgramData\ZelvoAnalytics'
log="$WINEPREFIX/drive_c/ProgramData/ZelvoAnalytics/zelvo-analyticsd.log"

# Wine's manager finds a service created in its current session by name only after a while (and
# meanwhile lets a second one of the same name be created): each step below that looks for
# the service by name runs in a fresh session of the manager, as after a reboot of Windows.
reboot() {
  let_go
  wineserver -k
  wineserver -w
  wineserver -p
  keep_up "$1"
}

echo "--- --install-service registers it, with its files under ProgramData"
out=$(wine "$service" --install-service 2>&1) || fail "--install-service: $out"
grep -qF -- "--service-run --db $data\\analytics.db --log-file $data\\zelvo-analyticsd.log" <<<"$out" ||
  fail "the service's command line: $out"
out=$(wine "$service" --service-run 2>&1) && fail "--service-run outside the manager succeeded"
grep -qF "is for the service control manager" <<<"$out" || fail "--service-run by hand: $out"

echo "--- the manager starts it at its start (Windows: at boot), and it serves"
reboot 1
wait_for RUNNING || fail "the service is '$(state)', not RUNNING"
out=$(wine "$cli" documents 2>&1) || fail "documents against the service: $out"
grep -qF privacyurl <<<"$out" || fail "documents: $out"
out=$(wine "$service" --install-service 2>&1) && fail "a second --install-service succeeded"
grep -qF "installed already" <<<"$out" || fail "a second --install-service: $out"

echo "--- sc stop stops it cleanly"
wine sc stop ZelvoAnalytics >/dev/null 2>&1
wait_for STOPPED || fail "after sc stop the service is '$(state)'"
wine sc query ZelvoAnalytics | grep -q "WIN32_EXIT_CODE *: 0 " || fail "the service did not stop with 0"
grep -q "info: stopped" "$log" || fail "the service's log does not say it stopped"

echo "--- --uninstall-service removes it"
out=$(wine "$service" --uninstall-service 2>&1) || fail "--uninstall-service: $out"
grep -qF "removed the service ZelvoAnalytics" <<<"$out" || fail "--uninstall-service: $out"
[ -z "$(state)" ] || fail "after --uninstall-service the service is still '$(state)'"
let_go

if [ "$failures" -ne 0 ]; then
  echo "windows_service: $failures failure(s)"
  [ -f "$log" ] && sed 's/^/  log | /' "$log"
  exit 1
fi
echo "windows_service: all passed"
