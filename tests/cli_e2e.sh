#!/usr/bin/env bash
# End to end: zelvo-analytics against a real zelvo-analyticsd.
#   1. scripts/demo-flow runs the whole main job and must report every step as expected;
#   2. what the demo does not show: many events in several batches, exit statuses, --help,
#      --endpoint-dir, filters of "events", a managed device, a stopped service, and the
#      progress bar on a terminal.
#
#   tests/cli_e2e.sh [--windows] BUILD_DIR     (--windows: the .exe programs under Wine)
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib/programs.sh
. "$root/scripts/lib/programs.sh"
mode=
if [ "${1:-}" = --windows ]; then
  mode=--windows
  shift
fi
build=$(cd "${1:?usage: tests/cli_e2e.sh [--windows] BUILD_DIR}" && pwd)
zelvo_programs "$build" $mode || exit 2
schema=$root/examples/sample_dataclass.json

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-cli-e2e.XXXXXX")
service_pid=
stop_service() {
  if [ -n "$service_pid" ]; then
    zelvo_stop "$service_pid" 2>/dev/null
    service_pid=
  fi
}
trap 'stop_service; rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# run EXPECTED_STATUS COMMAND...: runs it, keeps its output (stdout and stderr) in $out.
run() {
  local want=$1
  shift
  out=$("$@" 2>&1)
  local got=$?
  if [ "$got" -ne "$want" ]; then
    fail "exit status $got, expected $want: $*"
    printf '%s\n' "$out" | sed 's/^/  | /'
  fi
}
has() {
  grep -qF -- "$1" <<<"$out" || {
    fail "\"$1\" missing from the output of the last command"
    printf '%s\n' "$out" | sed 's/^/  | /'
  }
}

start_service() {
  : >"$work/service.log"
  zelvo_start "$work/service.log" $(zelvo_endpoint_args) --db "$work/analytics.db" "$@" --foreground
  zelvo_wait_ready "$service_pid" "$work/service.log" && return 0
  fail "the service did not start"
  cat "$work/service.log"
  exit 1
}

echo "--- the demo flow"
run 0 "$root/scripts/demo-flow" $mode "$build"
for text in "=== Step 1: Start the service" "Registered data class \"PageView\" version \"1\"" \
  ":3: refused by the library: FieldValueTooLong" \
  "stdin:1-2: refused by the service: UnregisteredDataclass" \
  "ApplicationIsNotAuthorizedToConnect" "DataclassIsNotAuthorizedForThisApplication" \
  "Processing permissions set: marketing=Accepted support=Rejected product_enhancement=Unknown" \
  "telemetryurl" "=== Summary ===" "The demo ran every step as expected."; do
  has "$text"
done

echo "--- many events in batches, found again in the database"
zelvo_endpoint "$work"
start_service
for i in $(seq 2500); do
  echo "{\"page\": \"p$i\", \"duration_ms\": $i}"
done >"$work/many.jsonl"
run 0 zcli --app Bulk send "$schema" "$work/many.jsonl" --batch-size 500
has "2500 events read, 2500 accepted by the service (5 batches), 0 refused by the library"
run 0 zcli events --db "$work/analytics.db" --app Bulk --all --json
[ "$(grep -c '"PageView"' <<<"$out")" -eq 2500 ] || fail "events --json did not give 2500 records"
run 0 zcli events --db "$work/analytics.db" --app Bulk --limit 3
has '"page":"p2500"'
has "(the last 3 events; --all shows every one)"
run 0 zcli events --db "$work/analytics.db" --summary
has "Bulk"
echo "--- backup while the service runs: the copy holds what was stored"
run 0 zcli backup --db "$work/analytics.db" "$work/copy.db"
has "Backed up $work/analytics.db (schema 3) to $work/copy.db"
run 0 zcli events --db "$work/copy.db" --summary --json --app Bulk
has '"events":2500'
if [ $windows -eq 0 ]; then
  [ "$(stat -c %a "$work/copy.db")" = 600 ] || fail "the copy is not this user's alone"
fi
run 2 zcli backup --db "$work/analytics.db" "$work/copy.db"
has "copy.db: cannot be created: File exists"
run 0 zcli events --db "$work/analytics.db" --summary --json --app Bulk
has '{"application":"Bulk","data_class":"PageView","version":"1","fields":4,"events":2500,"sessions":5}'
if command -v sqlite3 >/dev/null 2>&1; then
  rows=$(sqlite3 -readonly "$work/analytics.db" \
    "SELECT COUNT(*) FROM event_list WHERE application = 'Bulk'")
  [ "$rows" = 2500 ] || fail "the database holds $rows events of Bulk, not 2500"
fi

echo "--- the endpoint given on the command line"
if [ $windows -eq 1 ]; then
  # A pipe is no directory: the option says what to use instead.
  run 2 zcli --endpoint-dir "$work/run" documents
  has "PARLEN_RPC_PIPE_PREFIX"
else
  (
    unset PARLEN_RPC_DIR
    run 0 zcli --endpoint-dir "$work/run" documents
    has "privacyurl"
    exit $failures
  ) || failures=$((failures + 1))
fi

echo "--- exit statuses: 2 for what cannot be used, 1 for refusals"
run 2 zcli frobnicate
has "unknown command 'frobnicate'"
run 2 zcli send "$schema" "$work/absent.jsonl"
has "cannot be read"
run 2 zcli send "$work/many.jsonl" -
has "line 2, column 1: unexpected text after the document"
run 2 zcli send "$schema" --batch-size 0 </dev/null
run 2 zcli consent set ads=Accepted
has "unknown permission 'ads'"
run 2 zcli --user-id 12345 consent get
has "UserID must be a GUID"
run 1 zcli send "$schema" - <<<'{"page": null, "duration_ms": 1}'
has "stdin:1: refused by the library: RequiredFieldIsMissing"
for command in register send "consent get" "consent set" documents events; do
  # shellcheck disable=SC2086
  run 0 zcli $command --help
  has "Usage: zelvo-analytics [OPTIONS] $command"
done
run 0 zcli --version
has "zelvo-analytics "

echo "--- a managed device, after a restart that keeps what was stored"
stop_service
cat >"$work/managed.json" <<'JSON'
{"device": {"country_code": "FR", "tenant": "acme", "managed": true, "process_data": true}}
JSON
start_service --policy "$work/managed.json"
run 1 zcli consent set marketing=Accepted support=Accepted product_enhancement=Accepted
has "UnableToSetConsentForManagedDevice"
run 0 zcli consent get
has "tenant                   acme"
run 0 zcli events --db "$work/analytics.db" --app Bulk --all --json
[ "$(grep -c '"PageView"' <<<"$out")" -eq 2500 ] || fail "events were lost across the restart"

echo "--- the progress bar, on a terminal only"
if [ $windows -eq 1 ] && command -v script >/dev/null 2>&1; then
  # On a terminal Wine gives the program a console, and draws it with cursor movements.
  out=$(script -qec "wine '$cli' --app Bulk send '$schema' '$work/many.jsonl' --batch-size 1000" \
    /dev/null 2>&1 | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' | tr -d '\r')
  has "2500/2500 lines"
  has "2500 events read, 2500 accepted"
  run 0 zcli --app Bulk send "$schema" "$work/many.jsonl" --batch-size 1000
  if grep -q "lines\$\|%" <<<"$out"; then fail "a progress bar without a console"; fi
elif command -v script >/dev/null 2>&1; then
  out=$(script -qec "'$cli' --app Bulk send '$schema' '$work/many.jsonl' --batch-size 1000" \
    /dev/null 2>&1)
  has "lines"
  has "2500 events read, 2500 accepted"
  run 0 zcli --app Bulk send "$schema" "$work/many.jsonl" --batch-size 1000
  if grep -q "lines\$\|%" <<<"$out"; then fail "a progress bar without a terminal"; fi
else
  echo "(no 'script' command: skipped)"
fi

echo "--- --json on the reading commands"
run 0 zcli consent get --json
has '"processing_permissions":{"marketing":'
run 0 zcli documents --json
has '{"privacyurl":"'
run 1 zcli --app JsonSummary send --json "$schema" "$root/examples/sample_events.jsonl"
has '"events":6,"accepted":5,"batches":1,"refused_by_library":1'

if [ $windows -eq 1 ]; then
  # What follows sends SIGINT to the tool and reads a FIFO: Linux only.
  echo "--- status, events --follow, Ctrl-C during send: skipped for the Windows programs"
else
  echo "--- status, events --json with the metadata, events --follow"
  run 0 "$cli" status --db "$work/analytics.db"
  has "answers; pid $service_pid, version"
  has "endpoint      $work/run/ZelvoAnalyticsRpcEndpoint"
  run 0 "$cli" status --db "$work/analytics.db" --json
  has '"answers":true'
  run 0 "$cli" forward status --db "$work/analytics.db" --json
  has '"configured":false,'
  run 0 "$cli" events --db "$work/analytics.db" --app Bulk --limit 1 --json
  has '"application":"Bulk","session_id":"'
  has ',"record":{"PageView":{'
  "$cli" events --db "$work/analytics.db" --app Followed --follow --json >"$work/follow.out" 2>&1 &
  follow_pid=$!
  sleep 0.3
  run 0 "$cli" --app Followed send "$schema" - <<<'{"page": "followed", "duration_ms": 7}'
  for _ in $(seq 100); do grep -q '"followed"' "$work/follow.out" && break; sleep 0.05; done
  kill -INT "$follow_pid"
  wait "$follow_pid"
  status=$?
  out=$(cat "$work/follow.out")
  [ "$status" -eq 0 ] || fail "events --follow ended with $status after Ctrl-C, expected 0"
  has '"application":"Followed"'
  has '"page":"followed"'

  echo "--- Ctrl-C during send: the summary of what was stored, then status 130"
  fifo=$work/events.fifo
  mkfifo "$fifo"
  "$cli" --app Interrupted send "$schema" "$fifo" --batch-size 10 >"$work/int.out" 2>&1 &
  cli_pid=$!
  exec 7>"$fifo"
  for i in $(seq 25); do echo "{\"page\": \"p$i\", \"duration_ms\": $i}" >&7; done
  # Wait until the two full batches are stored, then interrupt while the tool waits for more.
  for _ in $(seq 200); do
    [ "$(sqlite3 "$work/analytics.db" "SELECT count(*) FROM event_list WHERE application = 'Interrupted'" 2>/dev/null)" = 20 ] && break
    sleep 0.05
  done
  kill -INT "$cli_pid"
  wait "$cli_pid"
  status=$?
  exec 7>&-
  out=$(cat "$work/int.out")
  [ "$status" -eq 130 ] || fail "exit status $status after SIGINT, expected 130"
  has "25 events read, 20 accepted by the service (2 batches)"
  has "5 not sent"
  has "interrupted after line 25"

fi

echo "--- a stopped service"
stop_service
run 1 zcli status --db "$work/analytics.db"
has "does not answer"
run 1 zcli register "$schema"
has "ServiceUnavailable"
run 1 zcli consent get
has "GenericError"
run 1 zcli send "$schema" - <<<'{"page": "x", "duration_ms": 1}'
has "ServiceUnavailable"

if [ "$failures" -ne 0 ]; then
  echo "cli_e2e: $failures failure(s)"
  exit 1
fi
echo "cli_e2e: all passed"
