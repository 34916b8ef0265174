#!/usr/bin/env bash
# The Windows chain under Wine: a Windows application (zelvo-analytics.exe) -> the Windows
# service (zelvo-analyticsd.exe --forward-otlp, WinHTTP) -> HTTPS -> zelvo-analytics-gateway
# -> JetStream -> zelvo-analytics-collector -> PostgreSQL. The test's CA goes into the Root
# store of a Wine prefix of its own (no certificate check is switched off anywhere); the
# gateway's certificate names localhost. Every server runs here, on loopback or a Unix
# socket, in a temporary directory, and is stopped at the end. Every wait is bounded.
#
#   tests/fleet/otlp_windows_test.sh NATIVE_BIN WIN32_BIN
#   OTLPW_RECORDS (2000), OTLPW_OUTAGE_SECONDS (30); KEEP=1 keeps the logs
#
# Pass rules: every record the Windows service stored is in PostgreSQL exactly once, under
# its token's machine, through the gateway SIGKILLed and restarted and a network cut (the
# gateway stopped for OTLPW_OUTAGE_SECONDS while the application goes on); before the CA is
# trusted, nothing is forwarded.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=servers.sh
source "$here/servers.sh"
# shellcheck source=gateway.sh
source "$here/gateway.sh"
BIN=$(cd "${1:?usage: otlp_windows_test.sh NATIVE_BIN WIN32_BIN}" && pwd)
WBIN=$(cd "${2:?usage: otlp_windows_test.sh NATIVE_BIN WIN32_BIN}" && pwd)
RECORDS=${OTLPW_RECORDS:-2000}
OUTAGE=${OTLPW_OUTAGE_SECONDS:-30}
PER_BATCH=50

passed=0 failed=0
check() {
  if "${@:2}"; then
    passed=$((passed + 1)); fleet_log "pass: $1"
  else
    failed=$((failed + 1)); fleet_log "FAIL: $1"
  fi
}

SERVICE_PID="" COLLECTOR_PID=""
cleanup() {
  [ -n "$SERVICE_PID" ] && { kill "$SERVICE_PID" 2>/dev/null; wait "$SERVICE_PID" 2>/dev/null; }
  [ -n "$COLLECTOR_PID" ] && { kill "$COLLECTOR_PID" 2>/dev/null; wait "$COLLECTOR_PID" 2>/dev/null; }
  [ -n "${WINEPREFIX:-}" ] && wineserver -k 2>/dev/null
  fleet_gateway_stop
  fleet_stop_all
}
trap cleanup EXIT

fleet_init
D=$FLEET_DIR
export WINEDEBUG=-all WINEPREFIX=$D/wine PARLEN_RPC_PIPE_PREFIX="zelvo-otlp-test-$$-"
fleet_log "a Wine prefix of its own"
wineboot -i >/dev/null 2>&1 || true
fleet_nats_start || exit 1
fleet_pg_start || exit 1
fleet_create_stream "$BIN" --duplicate-window-seconds 300 || exit 1
"$BIN/zelvo-analytics-collector" --nats "$FLEET_NATS_URLS" --postgres "$FLEET_PG" \
  --ack-wait-ms 2000 >>"$D/collector.log" 2>&1 &
COLLECTOR_PID=$!
fleet_test_ca "$D/ca" || { fleet_log "cannot make the test CA"; exit 1; }
TOKEN=windows-device-token-0123456789
printf '%s win-device-1\n' "$TOKEN" >"$D/tokens"
chmod 600 "$D/tokens"
fleet_gateway_start "$BIN" "$D/tokens" "$D/ca/server.pem" "$D/ca/server.key" || exit 1
fleet_log "gateway $GATEWAY_URL"

w() { winepath -w "$1"; }
mkdir -p "$D/win"
echo "$TOKEN" >"$D/win/token"
cat >"$D/win/policy.json" <<JSON
{"device": {"serial_number": "claims-another"},
 "forward": {"token_file": "$(w "$D/win/token" | sed 's/\\/\\\\/g')"}}
JSON
cat >"$D/pageview.json" <<'JSON'
{"name": "Page view", "id": "PageView", "version": "1",
 "fields": [{"id": "page", "type": "string(40)", "nullable": false},
            {"id": "n", "type": "integer", "nullable": false}]}
JSON
for ((i = 0; i < RECORDS; i++)); do echo "{\"page\": \"page $i\", \"n\": $i}"; done >"$D/events.jsonl"

start_service() {
  wine "$WBIN/zelvo-analyticsd.exe" --foreground --log-level info --db "$(w "$D/win/analytics.db")" \
    --policy "$(w "$D/win/policy.json")" --forward-otlp "$GATEWAY_URL" >>"$D/win/service.log" 2>&1 &
  SERVICE_PID=$!
  local deadline=$((SECONDS + 60)) before=$1
  until [ "$(grep -c " serving " "$D/win/service.log" 2>/dev/null)" -gt "$before" ]; do
    if [ $SECONDS -ge $deadline ] || ! kill -0 "$SERVICE_PID" 2>/dev/null; then
      fleet_log "the Windows service did not start"; cat "$D/win/service.log" >&2; return 1
    fi
    sleep 0.2
  done
}
send() {  # send APP FROM COUNT: records FROM.. of the events file from a Windows application
  sed -n "$(($2 + 1)),$(($2 + $3))p" "$D/events.jsonl" >"$D/part.jsonl"
  wine "$WBIN/zelvo-analytics.exe" --app "$1" send "$(w "$D/pageview.json")" "$(w "$D/part.jsonl")" \
    --batch-size "$PER_BATCH" --no-progress >>"$D/win/send.log" 2>&1
}
outbox() {
  "$BIN/zelvo-analytics" forward status --db "$D/win/analytics.db" 2>/dev/null |
    sed -n 's/^outbox: \([0-9]*\).*/\1/p'
}
pg_count() { fleet_sql "SELECT count(*) FROM events" 2>/dev/null || echo -1; }

# Before the CA is trusted: acknowledged, stored, not forwarded.
start_service 0 || exit 1
quarter=$((RECORDS / 4))
send WinApp 0 "$quarter"; rc0=$?
sleep 3
untrusted=$(outbox)
check "with the CA not yet trusted, the records wait ($untrusted of $quarter) and the log says why" \
  test "$rc0" -eq 0 -a "${untrusted:-0}" -eq "$quarter" -a "$(pg_count)" -eq 0 -a \
  "$(grep -c "certificate" "$D/win/service.log")" -ge 1
kill "$SERVICE_PID"; wait "$SERVICE_PID" 2>/dev/null; SERVICE_PID=""

# The test's CA into this prefix's Root store, as an administrator would deploy it.
fleet_wine_trust_ca "$D/ca/ca.pem" || exit 1
start_service 1 || exit 1
t0=$SECONDS
send WinApp "$quarter" "$quarter" & app=$!

# The gateway SIGKILLed while records flow, then started again on its port.
sleep 1
fleet_log "fault: gateway SIGKILLed"
fleet_gateway_stop KILL
sleep 1
fleet_gateway_start "$BIN" "$D/tokens" "$D/ca/server.pem" "$D/ca/server.key" "$GATEWAY_PORT" || exit 1
wait $app; rc1=$?

# The network cut: the gateway away while the application goes on.
fleet_log "fault: gateway stopped for $OUTAGE s"
fleet_gateway_stop
send WinApp2 0 "$((RECORDS / 2))"; rc2=$?
sleep "$OUTAGE"
waiting=$(outbox)
fleet_gateway_start "$BIN" "$D/tokens" "$D/ca/server.pem" "$D/ca/server.key" "$GATEWAY_PORT" || exit 1
check "the applications acknowledged throughout ($waiting records waited for the gateway)" \
  test "$rc1" -eq 0 -a "$rc2" -eq 0 -a "${waiting:-0}" -gt 0

expected=$(sqlite3 "$D/win/analytics.db" "SELECT count(*) FROM events")
deadline=$((SECONDS + 120))
while [ $SECONDS -lt $deadline ] && [ "$(pg_count)" -lt "$expected" ]; do sleep 0.5; done
fleet_log "drained: $(pg_count) of $expected records in PostgreSQL, $((SECONDS - t0)) s after the CA was trusted"
sleep 2
sqlite3 "$D/win/analytics.db" "SELECT 'win-device-1|' || a.name || '|' || s.session_id || '|' || e.position
  FROM events e JOIN sessions s ON s.id = e.session_id JOIN applications a ON a.id = s.app_id" |
  sort >"$D/stored.txt"
fleet_sql "SELECT machine || '|' || application || '|' || session_id || '|' || record_number FROM event_list" |
  sort >"$D/collected.txt"
check "every record the Windows service stored in PostgreSQL exactly once, under its token's machine ($expected)" \
  cmp -s "$D/stored.txt" "$D/collected.txt"
[ -s "$D/collected.txt" ] && diff "$D/stored.txt" "$D/collected.txt" | head -5 >&2
check "the outbox empty" test "$(outbox)" -eq 0
check "no token in any log" bash -c "! grep -l '$TOKEN' '$D'/*.log '$D'/win/*.log"

echo "otlp windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
