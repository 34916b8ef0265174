#!/usr/bin/env bash
# The Windows chain under Wine: a Windows application (zelvo-analytics.exe) -> the Windows
# service (zelvo-analyticsd.exe --forward-otlp, WinHTTP) -> HTTPS -> zelvo-analytics-gateway
# -> JetStream -> zelvo-analytics-collector -> PostgreSQL. The test's CA goes into the Root
# store of a Wine prefix of its own (no certificate check is switched off anywhere); the
# gateway's certificate names localhost. Once the CA is trusted, the service reaches the gateway
# through an HTTP CONNECT proxy named for WinHTTP (as `netsh winhttp set proxy` names one).
# Every server runs here, on loopback or a Unix socket, in a temporary directory, and is
# stopped at the end. Every wait is bounded.
#
#   tests/fleet/otlp_windows_test.sh NATIVE_BIN WIN32_BIN
#   OTLPW_RECORDS (2000), OTLPW_OUTAGE_SECONDS (30); KEEP=1 keeps the logs
#
# Pass rules: every record the Windows service stored is in PostgreSQL exactly once, under
# its token's machine, through the gateway SIGKILLed and restarted and a network cut (the
# gateway stopped for OTLPW_OUTAGE_SECONDS while the application goes on); before the CA is
# trusted, nothing is forwarded; a refused token keeps the records waiting, logged once, until
# the token file holds the right one; a record the gateway refuses (partialSuccess) is set aside
# on the device, the records beside it filed; the requests go through the named proxy.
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

SERVICE_PID="" COLLECTOR_PID=""
cleanup() {
  [ -n "$SERVICE_PID" ] && { kill "$SERVICE_PID" 2>/dev/null; wait "$SERVICE_PID" 2>/dev/null; }
  [ -n "$COLLECTOR_PID" ] && { kill "$COLLECTOR_PID" 2>/dev/null; wait "$COLLECTOR_PID" 2>/dev/null; }
  [ -n "${WINEPREFIX:-}" ] && wineserver -k 2>/dev/null
  fleet_gateway_stop
  fleet_proxy_stop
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
fleet_collector_start "$BIN" "$D/collector.log" --ack-wait-ms 2000
COLLECTOR_PID=$FLEET_PID
fleet_test_ca "$D/ca" || { fleet_log "cannot make the test CA"; exit 1; }
TOKEN=windows-device-token-0123456789
fleet_tokens_file "$D/tokens" "$TOKEN:win-device-1"
# Messages of at most 16 KiB: a record the service takes is then refused by the gateway.
GATEWAY_OPTIONS=(--max-message-bytes 16384)
fleet_gateway_start "$BIN" "$D/tokens" "$D/ca/server.pem" "$D/ca/server.key" || exit 1
fleet_proxy_start || exit 1
fleet_log "gateway $GATEWAY_URL; proxy 127.0.0.1:$FLEET_PROXY_PORT"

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
fleet_notes_fixture "$D"

start_service() {
  wine "$WBIN/zelvo-analyticsd.exe" --foreground --log-level info --db "$(w "$D/win/analytics.db")" \
    --policy "$(w "$D/win/policy.json")" --forward-otlp "$GATEWAY_URL" >>"$D/win/service.log" 2>&1 &
  SERVICE_PID=$!
  local deadline=$((SECONDS + 60)) before=$1
  until [ "$(cat "$D/win/service.log" 2>/dev/null | grep -c " serving ")" -gt "$before" ]; do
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
outbox() { fleet_outbox "$BIN" "$D/win/analytics.db"; }

# Before the CA is trusted: acknowledged, stored, not forwarded.
start_service 0 || exit 1
quarter=$((RECORDS / 4))
send WinApp 0 "$quarter"; rc0=$?
sleep 3
untrusted=$(outbox)
fleet_check "with the CA not yet trusted, the records wait ($untrusted of $quarter) and the log says why" \
  test "$rc0" -eq 0 -a "${untrusted:-0}" -eq "$quarter" -a "$(fleet_pg_count)" -eq 0 -a \
  "$(grep -c "certificate" "$D/win/service.log")" -ge 1
kill "$SERVICE_PID"; wait "$SERVICE_PID" 2>/dev/null; SERVICE_PID=""

# The test's CA into this prefix's Root store, as an administrator would deploy it, and the
# proxy named for WinHTTP; the service starts with a token the gateway does not know.
fleet_wine_trust_ca "$D/ca/ca.pem" || exit 1
fleet_wine_named_proxy "127.0.0.1:$FLEET_PROXY_PORT" || exit 1
echo "not-the-windows-token-0000000" >"$D/win/token"
start_service 1 || exit 1
t0=$SECONDS
send WinRefused 0 "$PER_BATCH"; rc_refused=$?
sleep 2
refused_left=$(outbox)
refusals=$(grep -c "refused the device's token" "$D/win/service.log")
fleet_check "a refused token: every record waits ($refused_left of $((quarter + PER_BATCH))), logged once ($refusals)" \
  test "$rc_refused" -eq 0 -a "${refused_left:-0}" -eq $((quarter + PER_BATCH)) -a \
  "$(fleet_pg_count)" -eq 0 -a "$refusals" -eq 1
# The right token in the file, read again after the next refusal: the records flow.
echo "$TOKEN" >"$D/win/token"
flowing() { [ "$(outbox)" -lt $((quarter + PER_BATCH)) ] 2>/dev/null; }
fleet_wait_until 10 flowing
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
cut_at=$SECONDS
send WinApp2 0 "$((RECORDS / 2))"; rc2=$?
# partialSuccess: a record too large for the gateway's messages between two good ones.
wine "$WBIN/zelvo-analytics.exe" --app Notes send "$(w "$D/note.json")" "$(w "$D/notes.jsonl")" \
  --batch-size 3 --no-progress >>"$D/win/send.log" 2>&1
notes_rc=$?
sleep $((OUTAGE - (SECONDS - cut_at) > 0 ? OUTAGE - (SECONDS - cut_at) : 0))
waiting=$(outbox)
fleet_gateway_start "$BIN" "$D/tokens" "$D/ca/server.pem" "$D/ca/server.key" "$GATEWAY_PORT" || exit 1
fleet_check "the applications acknowledged throughout ($waiting records waited for the gateway)" \
  test "$rc1" -eq 0 -a "$rc2" -eq 0 -a "${waiting:-0}" -gt 0

# The outbox empties once the gateway has answered for every record; then each but the one
# set aside is to be in PostgreSQL.
outbox_empty() { [ "$(outbox)" = 0 ]; }
fleet_wait_until 120 outbox_empty
fleet_stored_list win-device-1 "$D/win/analytics.db" \
  "e.id NOT IN (SELECT event_id FROM forward_set_aside)" | sort >"$D/stored.txt"
expected=$(wc -l <"$D/stored.txt")
fleet_wait_until 30 fleet_pg_holds "$expected"
fleet_log "drained: $(fleet_pg_count) of $expected records in PostgreSQL, $((SECONDS - t0)) s after the CA was trusted"
sleep 2
fleet_collected_list >"$D/collected.txt"
fleet_check "every record the Windows service stored in PostgreSQL exactly once, under its token's machine ($expected)" \
  fleet_same_lists "$D/stored.txt" "$D/collected.txt"
fleet_check "the outbox empty" test "$(outbox)" -eq 0
fleet_check "partialSuccess: the record the gateway refused set aside on the device, logged, the two beside it filed" \
  fleet_notes_set_aside "$notes_rc" "$BIN" "$D/win/analytics.db" "$D/win/service.log"
tunnels=$(fleet_proxy_tunnels "localhost:$GATEWAY_PORT")
with_token=$(fleet_proxy_tunnels "localhost:$GATEWAY_PORT" yes)
# Wine sends the request's headers, the token's among them, in the CONNECT to a named proxy
# (docs/fleet.md says so): a figure, not a rule.
fleet_log "the proxy: $tunnels tunnel(s), $with_token of them with an Authorization header"
fleet_check "the requests went through the named proxy ($tunnels tunnel(s))" test "$tunnels" -ge 1
fleet_check "no token in any log" fleet_in_no_file "$TOKEN" "$D"/*.log "$D"/win/*.log

fleet_summary "otlp windows"
