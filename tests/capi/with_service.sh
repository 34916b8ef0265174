#!/usr/bin/env bash
# Runs a program against a real zelvo-analyticsd on a temporary endpoint and database, and
# checks that the events it reported were stored.
#
#   tests/capi/with_service.sh DAEMON EVENTS PROGRAM [ARG...]
#
# EVENTS: how many rows event_list must hold afterwards (- for no check). The program sees
# PARLEN_RPC_DIR (the endpoint), ZELVO_ANALYTICSD and ZELVO_TEST_DB.
set -uo pipefail
daemon=${1:?usage: with_service.sh DAEMON EVENTS PROGRAM [ARG...]}
events=${2:?}
shift 2

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-capi.XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$daemon" --endpoint-dir "$work/run" --db "$work/analytics.db" --foreground 2>"$work/service.log" &
pid=$!
for _ in $(seq 200); do
  [ -S "$work/run/ZelvoAnalyticsRpcEndpoint" ] && break
  sleep 0.05
done
if [ ! -S "$work/run/ZelvoAnalyticsRpcEndpoint" ]; then
  echo "the service did not start"
  cat "$work/service.log"
  exit 1
fi

PARLEN_RPC_DIR=$work/run ZELVO_ANALYTICSD=$daemon ZELVO_TEST_DB=$work/analytics.db "$@"
rc=$?
if [ $rc -ne 0 ]; then
  echo "$1 exited $rc; the service's log:"
  cat "$work/service.log"
  exit $rc
fi
if [ "$events" != - ]; then
  stored=$(sqlite3 "$work/analytics.db" 'SELECT COUNT(*) FROM event_list')
  if [ "$stored" != "$events" ]; then
    echo "expected $events stored events, found $stored"
    exit 1
  fi
  echo "$events events stored"
fi
