#!/usr/bin/env bash
# OTLP/HTTP beside NATS: a device service forwarding over NATS and device services forwarding
# OTLP/HTTP logs over HTTPS (the test's CA, named by the policy's ca_file) through
# zelvo-analytics-gateway, one of them through an HTTP CONNECT proxy, into one JetStream
# stream, filed by one collector into PostgreSQL. Every server runs here on loopback or a Unix socket, in a
# temporary directory, and is stopped at the end. Every wait is bounded.
#
#   tests/fleet/otlp_test.sh BIN_DIR   (zelvo-analyticsd, zelvo-analytics, the collector and
#                                      the gateway)
#   OTLP_BATCHES (150 per application), OTLP_RECORDS_PER_BATCH (4); KEEP=1 keeps the logs
#
# Pass rules, counted in SQL: every record each device stored is in PostgreSQL exactly once,
# under the machine of the device's token (not the one its records claim); a refused token
# keeps the records waiting and is logged once, and they arrive once the token is right; the
# gateway killed while records flow loses and duplicates nothing; a request with a bad record
# is answered with partialSuccess naming it, the good one filed; a record the gateway refuses
# is set aside on the device, the records beside it filed; a gateway whose CA the device does
# not trust is refused (the records wait, the log and forward status say why) until the
# policy names the CA; the gateway reads its token file again on SIGHUP and keeps its tokens
# over a bad one; a device behind a CONNECT proxy (https_proxy) reaches the gateway through
# it, its token not in the CONNECT.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=servers.sh
source "$here/servers.sh"
# shellcheck source=gateway.sh
source "$here/gateway.sh"
BIN=$(cd "${1:?usage: otlp_test.sh BIN_DIR}" && pwd)
APPS=2
BATCHES=${OTLP_BATCHES:-150}
PER_BATCH=${OTLP_RECORDS_PER_BATCH:-4}


declare -A DEVICE_PIDS
COLLECTOR_PID=""
cleanup() {
  local p
  for p in "${DEVICE_PIDS[@]}" $COLLECTOR_PID; do kill "$p" 2>/dev/null; done
  for p in "${DEVICE_PIDS[@]}" $COLLECTOR_PID; do wait "$p" 2>/dev/null; done
  fleet_gateway_stop
  fleet_proxy_stop
  fleet_stop_all
}
trap cleanup EXIT

fleet_init
D=$FLEET_DIR
fleet_nats_start || exit 1
fleet_pg_start || exit 1
fleet_create_stream "$BIN" --duplicate-window-seconds 300 || exit 1

cat >"$D/pageview.json" <<'JSON'
{"name": "Page view", "id": "PageView", "version": "1",
 "fields": [{"id": "page", "type": "string(40)", "nullable": false},
            {"id": "n", "type": "integer", "nullable": false}]}
JSON
for ((i = 0; i < BATCHES * PER_BATCH; i++)); do echo "{\"page\": \"page $i\", \"n\": $i}"; done >"$D/events.jsonl"

TOKEN_O=otlp-device-token-0123456789
TOKEN_P=late-device-token-9876543210
TOKEN_C=curl-client-token-5555555555
TOKEN_A=ca-device-token-4444444444
TOKEN_X=proxy-device-token-3333333333
# The late device's token is not in the file the gateway starts with: SIGHUP brings it in.
fleet_tokens_file "$D/tokens" "$TOKEN_O:dev-otlp" "$TOKEN_C:dev-curl" "$TOKEN_A:dev-ca" "$TOKEN_X:dev-proxy"

# start_device NAME SERIAL TRANSPORT...: a device service on a directory of its own, its
# policy naming the test's CA unless CA_FILE says otherwise (empty: the system's CAs).
start_device() {
  local name=$1 serial=$2 ca=${CA_FILE-$D/ca/ca.pem} ca_member=""
  shift 2
  [ -n "$ca" ] && ca_member=", \"ca_file\": \"$ca\""
  mkdir -p "$D/$name"
  cat >"$D/$name/policy.json" <<JSON
{"device": {"serial_number": "$serial"},
 "forward": {"token_file": "$D/$name/token", "max_request_bytes": 65536$ca_member}}
JSON
  fleet_service_start "$BIN" "$D/$name" --log-level info "$@"
  local rc=$?
  DEVICE_PIDS[$name]=$FLEET_SERVICE_PID
  return $rc
}
stop_device() {
  kill "${DEVICE_PIDS[$1]}"; wait "${DEVICE_PIDS[$1]}" 2>/dev/null
  rm -f "$D/$1/run/ZelvoAnalyticsRpcEndpoint"
}

send() {  # send DEVICE APP
  "$BIN/zelvo-analytics" --app "App$2" --endpoint-dir "$D/$1/run" send "$D/pageview.json" \
    "$D/events.jsonl" --batch-size "$PER_BATCH" --no-progress >"$D/$1/send$2.log" 2>&1
}
outbox() { fleet_outbox "$BIN" "$D/$1/analytics.db"; }

mkdir -p "$D/nats-dev" && : >"$D/nats-dev/token"
start_device nats-dev dev-nats --forward-nats "$FLEET_NATS_URLS" || exit 1
fleet_collector_start "$BIN" "$D/collector.log" --batch 256 --ack-wait-ms 2000
COLLECTOR_PID=$FLEET_PID
fleet_test_ca "$D/ca" || exit 1
# Messages of at most 16 KiB: a record the devices take (their limit is the stream's 1 MiB)
# is then refused by the gateway.
GATEWAY_OPTIONS=(--max-message-bytes 16384)
fleet_gateway_start "$BIN" "$D/tokens" "$D/ca/server.pem" "$D/ca/server.key" || exit 1
fleet_log "gateway $GATEWAY_URL; NATS $FLEET_NATS_URLS; PostgreSQL $FLEET_PG"

# The OTLP device claims the NATS device's machine in its records; its token says dev-otlp.
mkdir -p "$D/otlp-dev" "$D/late-dev" "$D/ca-dev" "$D/proxy-dev"
echo "$TOKEN_O" >"$D/otlp-dev/token"
echo "not-the-right-token-000000" >"$D/late-dev/token"
echo "$TOKEN_A" >"$D/ca-dev/token"
echo "$TOKEN_X" >"$D/proxy-dev/token"
start_device otlp-dev dev-nats --forward-otlp "https://localhost:$GATEWAY_PORT" || exit 1
start_device late-dev dev-late --forward-otlp "$GATEWAY_URL" || exit 1
# The CA device's policy names no CA: the system's CAs do not include the test's.
CA_FILE='' start_device ca-dev dev-ca --forward-otlp "$GATEWAY_URL" || exit 1
# The proxy device reaches the gateway through the proxy that https_proxy names (no_proxy
# emptied: nothing of the test's environment bypasses it).
fleet_proxy_start || exit 1
https_proxy=http://127.0.0.1:$FLEET_PROXY_PORT no_proxy='' NO_PROXY='' \
  start_device proxy-dev dev-proxy --forward-otlp "$GATEWAY_URL" || exit 1

t0=$SECONDS
senders=()
for dev in nats-dev otlp-dev late-dev; do
  for ((a = 1; a <= APPS; a++)); do send $dev $a & senders+=($!); done
done
for dev in ca-dev proxy-dev; do send $dev 1 & senders+=($!); done

# The gateway SIGKILLed while the OTLP device forwards, then started again on its port.
total=$((APPS * BATCHES * PER_BATCH))
under_way() { left=$(outbox otlp-dev); [ -n "$left" ] && [ "$left" -lt "$total" ] && [ "$left" -gt 0 ]; }
FLEET_WAIT_STEP=0.02 fleet_wait_until 30 under_way
fleet_log "fault: gateway SIGKILLed (otlp-dev: ${left:-?} records still to forward)"
fleet_gateway_stop KILL
sleep 2
fleet_gateway_start "$BIN" "$D/tokens" "$D/ca/server.pem" "$D/ca/server.key" "$GATEWAY_PORT" || exit 1

senders_ok=0
for p in "${senders[@]}"; do wait "$p" || senders_ok=1; done
fleet_check "every application's batches acknowledged" test "$senders_ok" -eq 0

# partialSuccess on the device: a record too large for the gateway's messages, between two
# good ones; the refused one is set aside on the device, the others arrive.
fleet_notes_fixture "$D"
"$BIN/zelvo-analytics" --app Notes --endpoint-dir "$D/otlp-dev/run" send "$D/note.json" \
  "$D/notes.jsonl" --batch-size 3 --no-progress >"$D/otlp-dev/notes.log" 2>&1
notes_rc=$?

# The refused token: the records wait, and the log says so once.
sleep 2
late_left=$(outbox late-dev)
refusals=$(grep -c "refused the device's token" "$D/late-dev/service.log")
fleet_check "a refused token: every record waits ($late_left of $total), logged once ($refusals)" \
  test "${late_left:-0}" -eq "$total" -a "$refusals" -eq 1
echo "$TOKEN_P" >"$D/late-dev/token"  # read again after the next refusal

# The gateway's certificate from a CA the device does not trust: the records wait, the log
# says why once, forward status shows it.
one_app=$((BATCHES * PER_BATCH))
ca_left=$(outbox ca-dev)
ca_logged=$(grep -c "certificate" "$D/ca-dev/service.log")
ca_status=$("$BIN/zelvo-analytics" forward status --db "$D/ca-dev/analytics.db" | head -1)
fleet_check "an untrusted CA: every record waits ($ca_left of $one_app), logged once ($ca_logged), in forward status ($ca_status)" \
  test "${ca_left:-0}" -eq "$one_app" -a "$ca_logged" -eq 1 -a \
  "$(grep -c "not OK: SSL certificate problem: unable to get local issuer" <<<"$ca_status")" -eq 1
# The CA named by the policy: the same records go once the service starts again.
stop_device ca-dev
start_device ca-dev dev-ca --forward-otlp "$GATEWAY_URL" || exit 1

# The gateway's token file read again on SIGHUP: a bad file keeps the tokens in force (the
# curl client's, which that file lacks, still takes the request below), a good one brings in
# the late device's token.
printf '%s dev-otlp\nshort-token dev-late\n' "$TOKEN_O" >"$D/tokens"
kill -HUP "$GATEWAY_PID"
fleet_wait_until 10 grep -q "tokens not read again" "$D/gateway.log"
fleet_check "SIGHUP with a bad token file: the tokens before kept, the log says why" \
  grep -q "tokens not read again, the ones before kept: .*tokens: line 2: the token is shorter" "$D/gateway.log"

# partialSuccess: a request whose second record lacks its session id.
attrs() {  # attrs RECORD_NUMBER SESSION_KEY
  printf '[{"key":"zelvo.data_class","value":{"stringValue":"PageView"}},
{"key":"zelvo.data_class_version","value":{"stringValue":"1"}},
{"key":"zelvo.data_class_name","value":{"stringValue":"Page view"}},
{"key":"%s","value":{"stringValue":"curl-session"}},
{"key":"zelvo.session_number","value":{"intValue":"1"}},
{"key":"zelvo.user_id","value":{"stringValue":""}},
{"key":"zelvo.environment","value":{"stringValue":""}},
{"key":"zelvo.session_start","value":{"stringValue":"20240131T174400"}},
{"key":"zelvo.record_number","value":{"intValue":"%s"}},
{"key":"zelvo.previous_record","value":{"intValue":"-1"}},
{"key":"zelvo.event_time","value":{"stringValue":"20240131T174502"}},
{"key":"zelvo.stored_at","value":{"stringValue":"2024-01-31T17:45:03Z"}}]' "$2" "$1"
}
body='{"resourceLogs":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"CurlApp"}},{"key":"host.id","value":{"stringValue":"dev-nats"}}]},"scopeLogs":[{"logRecords":['
body+="{\"body\":{\"stringValue\":\"{\\\"PageView\\\":{\\\"page\\\":\\\"p\\\",\\\"n\\\":1,\\\"DT\\\":\\\"20240131T174502\\\",\\\"V\\\":\\\"1\\\"}}\"},\"attributes\":$(attrs 0 zelvo.session_id)},"
body+="{\"body\":{\"stringValue\":\"{}\"},\"attributes\":$(attrs 1 zelvo.session)}]}]}]}"
reply=$(curl -s --cacert "$D/ca/ca.pem" -H "Authorization: Bearer $TOKEN_C" -H 'Content-Type: application/json' \
  --data-binary "$body" -w ' %{http_code}' "$GATEWAY_URL")
fleet_check "partialSuccess names the refused record ($reply)" \
  grep -q '"rejectedLogRecords":"1","errorMessage":"record 1: attribute zelvo.session_id' <<<"$reply"
unauthorized=$(curl -s --cacert "$D/ca/ca.pem" -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer nope-nope-nope-nope' \
  -H 'Content-Type: application/json' --data-binary "$body" "$GATEWAY_URL")
fleet_check "an unknown token is answered 401 ($unauthorized)" test "$unauthorized" = 401
# The absolute form of the path, as a client behind a proxy may send it (WinHTTP under Wine).
absolute=$(curl -s --cacert "$D/ca/ca.pem" -o /dev/null -w '%{http_code}' --request-target "$GATEWAY_URL" \
  -H "Authorization: Bearer $TOKEN_C" -H 'Content-Type: application/json' --data-binary '{}' "$GATEWAY_URL")
fleet_check "the absolute form of the path is taken ($absolute)" test "$absolute" = 200
fleet_tokens_file "$D/tokens" "$TOKEN_O:dev-otlp" "$TOKEN_P:dev-late" "$TOKEN_C:dev-curl" \
  "$TOKEN_A:dev-ca" "$TOKEN_X:dev-proxy"
kill -HUP "$GATEWAY_PID"
fleet_wait_until 10 grep -q "tokens read again: 5 machine(s)" "$D/gateway.log"
fleet_check "SIGHUP with a good token file: its tokens in force (the late device's records below)" \
  grep -q "tokens read again: 5 machine(s)" "$D/gateway.log"

# --- drain and count --------------------------------------------------------------------
DEVICES="nats-dev:dev-nats otlp-dev:dev-otlp late-dev:dev-late ca-dev:dev-ca proxy-dev:dev-proxy"
stored_list() {  # machine|application|session|record number of what each device stored
  local dev
  for dev in $DEVICES; do
    fleet_stored_list "${dev#*:}" "$D/${dev%%:*}/analytics.db" \
      "e.id NOT IN (SELECT event_id FROM forward_set_aside)"
  done
  echo "dev-curl|CurlApp|curl-session|0"
}
stored_list | sort >"$D/stored.txt"
expected=$(wc -l <"$D/stored.txt")
fleet_wait_until 120 fleet_pg_holds "$expected"
fleet_log "drained: $(fleet_pg_count) of $expected records in PostgreSQL, $((SECONDS - t0)) s after the start"
sleep 2
fleet_collected_list >"$D/collected.txt"
fleet_check "every stored record in PostgreSQL under its token's machine, none missing, none extra ($expected)" \
  fleet_same_lists "$D/stored.txt" "$D/collected.txt"
fleet_check "exactly once: no (machine, application, session, record number) twice" \
  test "$(fleet_pg_repeats)" -eq 0
fleet_check "the records claiming dev-nats from the OTLP device are filed as dev-otlp" \
  test "$(fleet_sql "SELECT count(*) FROM event_list WHERE machine = 'dev-otlp' AND application <> 'Notes'")" -eq "$total" -a \
  "$(fleet_sql "SELECT count(*) FROM event_list WHERE machine = 'dev-nats'")" -eq "$total"
in_stream=$(fleet_stream_messages)
stream_records=$(fleet_sql "SELECT count(DISTINCT stream_sequence) FROM events")
# A repeat that JetStream did not drop (a request sent again with more records behind it
# groups its last message otherwise) is dropped by the collector: a figure, not a rule.
fleet_log "the stream: $in_stream messages, $stream_records of them filed first"
left_total=0
for dev in $DEVICES; do left_total=$((left_total + $(outbox "${dev%%:*}"))); done
fleet_check "every outbox empty" test "$left_total" -eq 0
fleet_check "partialSuccess: the record the gateway refused set aside on the device, logged, the two beside it filed" \
  fleet_notes_set_aside "$notes_rc" "$BIN" "$D/otlp-dev/analytics.db" "$D/otlp-dev/service.log"
tunnels=$(fleet_proxy_tunnels "localhost:$GATEWAY_PORT")
fleet_check "the proxy device's records came through the proxy ($tunnels tunnel(s)), no token in a CONNECT" \
  test "$tunnels" -ge 1 -a "$(fleet_proxy_tunnels "localhost:$GATEWAY_PORT" no)" -eq "$tunnels" -a \
  "$(wc -l <"$D/proxy.log")" -eq "$tunnels" -a \
  "$(fleet_sql "SELECT count(*) FROM event_list WHERE machine = 'dev-proxy'")" -eq "$one_app"
fleet_check "no token in any log" \
  fleet_in_no_file "$TOKEN_O|$TOKEN_P|$TOKEN_C|$TOKEN_A|$TOKEN_X" "$D"/*.log "$D"/*/service.log

fleet_summary otlp
