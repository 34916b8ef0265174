#!/usr/bin/env bash
# The fleet's edges, on a 3-node cluster whose users have the permissions of docs/fleet.md
# (each device publishes on its own subject only, the collector only consumes) and two
# collectors: a record too large to forward, refused at the call or set aside on the device
# while the records after it go on; records holding U+0000 or a lone surrogate, in PostgreSQL
# with their text unchanged; a device publishing as another, refused by the server and, by a
# client the server lets publish anywhere, set aside by the collector; 25,000 records whose
# predecessor never comes, costing the good ones nothing; the metrics read during a stream
# leader's kill, showing the outbox growing and draining. Every server runs here, on loopback
# or a Unix socket, in a temporary directory, stopped at the end; every wait is bounded.
#
#   tests/fleet/fleet_edges_test.sh BIN_DIR   (zelvo-analyticsd, zelvo-analytics,
#                                              zelvo-analytics-collector, fleet_publish)
#   KEEP=1 keeps the directory with every log
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=servers.sh
source "$here/servers.sh"
BIN=$(cd "${1:?usage: fleet_edges_test.sh BIN_DIR}" && pwd)

declare -a PIDS
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  fleet_stop_all
}
trap cleanup EXIT

# The users, each with a password of this run (the configuration reads them from the
# environment).
for u in ADMIN OPEN DEVICE0 EVIL COLLECTOR; do
  export "${u}_PASSWORD=p$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
done
# As docs/fleet.md gives it, with an operator (admin), a device that may publish only on
# "evil", and a client without permissions (open).
read -r -d '' FLEET_NATS_EXTRA <<'CONF'
accounts {
  FLEET {
    jetstream: enabled
    users: [
      {user: admin, password: $ADMIN_PASSWORD}
      {user: open, password: $OPEN_PASSWORD}
      {user: device-0, password: $DEVICE0_PASSWORD, permissions: {
        publish: {allow: ["zelvo.analytics.device-0", "$JS.API.INFO", "$JS.API.STREAM.INFO.ZELVO_ANALYTICS"]},
        subscribe: {allow: ["_INBOX.>"]}}}
      {user: evil, password: $EVIL_PASSWORD, permissions: {
        publish: {allow: ["zelvo.analytics.evil", "$JS.API.INFO", "$JS.API.STREAM.INFO.ZELVO_ANALYTICS"]},
        subscribe: {allow: ["_INBOX.>"]}}}
      {user: collector, password: $COLLECTOR_PASSWORD, permissions: {
        publish: {allow: ["$JS.API.CONSUMER.INFO.ZELVO_ANALYTICS.*",
                          "$JS.API.CONSUMER.CREATE.ZELVO_ANALYTICS.>",
                          "$JS.API.CONSUMER.DURABLE.CREATE.ZELVO_ANALYTICS.*",
                          "$JS.API.CONSUMER.MSG.NEXT.ZELVO_ANALYTICS.*",
                          "$JS.API.STREAM.INFO.ZELVO_ANALYTICS", "$JS.API.STREAM.NAMES",
                          "$JS.API.INFO", "$JS.ACK.ZELVO_ANALYTICS.>"]},
        subscribe: {allow: ["_INBOX.>"]}}}
    ]
  }
}
CONF
export FLEET_NATS_EXTRA

fleet_init
D=$FLEET_DIR
fleet_nats_start || exit 1
urls_of() {  # urls_of USER PASSWORD: the cluster's URLs as that user
  sed "s|nats://|nats://$1:$2@|g" <<<"$FLEET_NATS_URLS"
}
ADMIN_URLS=$(urls_of admin "$ADMIN_PASSWORD")
FLEET_NATS_URLS=$ADMIN_URLS fleet_create_stream "$BIN" || exit 1
fleet_pg_start || exit 1
pg() { fleet_sql "$1" 2>/dev/null; }

METRICS_PORT=$(fleet_free_port)
COLLECTOR_METRICS_PORT=$(fleet_free_port)
for c in 0 1; do
  metrics=()
  [ $c -eq 0 ] && metrics=(--metrics "127.0.0.1:$COLLECTOR_METRICS_PORT")
  "$BIN/zelvo-analytics-collector" --nats "$(urls_of collector "$COLLECTOR_PASSWORD")" \
    --postgres "$FLEET_PG" --ack-wait-ms 2000 "${metrics[@]}" >>"$D/collector$c.log" 2>&1 &
  PIDS+=($!)
done

# --- the device ----------------------------------------------------------------------------
cat >"$D/note.json" <<'JSON'
{"name": "Note", "id": "Note", "version": "1",
 "fields": [{"id": "text", "type": "string(100000)", "nullable": false}]}
JSON
cat >"$D/policy.json" <<'JSON'
{"device": {"serial_number": "device-0"}, "forward": {"max_message_bytes": 65536}}
JSON
DEVICE_PID=""
start_device() {  # start_device [OPTION...]
  fleet_service_start "$BIN" "$D" --log-level info "$@"
  local rc=$?
  DEVICE_PID=$FLEET_SERVICE_PID
  PIDS+=($DEVICE_PID)
  return $rc
}
stop_device() { kill $DEVICE_PID; wait $DEVICE_PID 2>/dev/null; rm -f "$D/run/ZelvoAnalyticsRpcEndpoint"; }
send() {  # send APP FILE [OPTION...]
  "$BIN/zelvo-analytics" --app "$1" --endpoint-dir "$D/run" send "$D/note.json" "$2" \
    --no-progress "${@:3}" >"$D/send-$1.log" 2>&1
}
note() { printf '{"text": "%s"}\n' "$1"; }
in_pg() { pg "SELECT count(*) FROM event_list WHERE application = '$1'"; }
app_holds() { [ "$(in_pg "$1")" -ge "$2" ]; }
wait_rows() {  # wait_rows APP N: until PostgreSQL holds N of the application's records (30 s)
  FLEET_WAIT_STEP=0.05 fleet_wait_until 30 app_holds "$1" "$2"
  [ "$(in_pg "$1")" -eq "$2" ]
}

# A record too large for a message, stored while forwarding was off, and five after it.
big=$(head -c 70000 /dev/zero | tr '\0' 'a')
{ note "$big"; for i in 1 2 3 4 5; do note "after $i"; done; } >"$D/stored.jsonl"
start_device || exit 1
send Stored "$D/stored.jsonl" --batch-size 1
stop_device
start_device --forward-nats "$(urls_of device-0 "$DEVICE0_PASSWORD")" \
  --metrics "127.0.0.1:$METRICS_PORT" || exit 1
fleet_check "a stored record too large for a message set aside, the 5 after it in PostgreSQL" wait_rows Stored 5
status=$("$BIN/zelvo-analytics" forward status --db "$D/analytics.db")
fleet_check "forward status counts it ($(grep 'set aside' <<<"$status"))" grep -q '^set aside: 1 record' <<<"$status"
fleet_check "the service logged it once" test "$(grep -c 'set aside' "$D/service.log")" -eq 1

# With forwarding on, such a record is refused at the call, and nothing of its batch kept.
{ note "kept?"; note "${big:0:60000}"; } >"$D/oversized.jsonl"
send Oversized "$D/oversized.jsonl"
fleet_check "an oversized record refused at the call ($(grep -o 'FieldValueTooLong\|more than the [0-9]*[^"]*' "$D/send-Oversized.log" | head -1))" \
  grep -q 'FieldValueTooLong' "$D/send-Oversized.log"
fleet_check "nothing of its batch stored" \
  test "$(sqlite3 "$D/analytics.db" "SELECT count(*) FROM event_list WHERE application = 'Oversized'")" -eq 0

# Text that jsonb cannot hold, and what it can.
printf '%s\n' '{"text": "nul \u0000 in"}' '{"text": "\u0000"}' '{"text": "lone \ud800 high"}' \
  '{"text": "lone \udfff low"}' '{"text": "reversed \udc00\ud800"}' '{"text": "pair \ud83d\ude00"}' \
  '{"text": "tab\there \\ back"}' '{"text": "nul at end \u0000"}' '{"text": "\ud800\u0000"}' \
  '{"text": "plain"}' >"$D/odd.jsonl"
send Odd "$D/odd.jsonl"
fleet_check "10 records with U+0000 and lone surrogates in PostgreSQL" wait_rows Odd 10
sqlite3 "$D/analytics.db" "SELECT record FROM event_list WHERE application = 'Odd' ORDER BY position" >"$D/odd-device.txt"
pg "SELECT record_text FROM event_list WHERE application = 'Odd' ORDER BY record_number" >"$D/odd-pg.txt"
fleet_check "their text unchanged" cmp -s "$D/odd-device.txt" "$D/odd-pg.txt"
fleet_check "jsonb NULL exactly where it cannot hold the text (7 of 10)" \
  test "$(pg "SELECT count(*) FROM event_list WHERE application = 'Odd' AND record IS NULL")" -eq 7

# --- a device publishing as another --------------------------------------------------------
spoof='{"machine":"device-0","application":"Spoof","app_version":"1","session_id":"S","session_number":1,"user_id":"u","os_version":"o","environment":"e","start_time":"t","records":[{"data_class":"Note","data_class_version":"1","data_class_name":"Note","record_number":0,"previous_record":-1,"event_time":"20261231T101500","stored_at":"2026-12-31T10:15:00Z","record":{"Note":{"text":"forged"}}}]}'
echo "$spoof" >"$D/spoof.txt"
"$BIN/fleet_publish" "$(urls_of evil "$EVIL_PASSWORD" | cut -d, -f1)" zelvo.analytics.device-0 \
  "$D/spoof.txt" spoof-a: >"$D/spoof-a.log" 2>&1
fleet_check "the server refuses device evil's publish on device-0's subject" test $? -eq 3
"$BIN/fleet_publish" "$(urls_of open "$OPEN_PASSWORD" | cut -d, -f1)" zelvo.analytics.evil \
  "$D/spoof.txt" spoof-b: >"$D/spoof-b.log" 2>&1
fleet_wait_until 20 grep -q 'names machine' "$D"/collector*.log
fleet_check "without permissions, the collector sets aside a body naming another machine" \
  grep -q 'set aside a message on "zelvo.analytics.evil": the body names machine "device-0"' "$D"/collector*.log
fleet_check "and files nothing of it" test "$(in_pg Spoof)" -eq 0

# --- orphans -------------------------------------------------------------------------------
# 25,000 records whose predecessor never comes (every other position), 100 a message.
awk 'BEGIN {
  for (m = 0; m < 250; m++) {
    printf "{\"machine\":\"orphans\",\"application\":\"Orphans\",\"app_version\":\"1\",\"session_id\":\"O%d\",\"session_number\":1,\"user_id\":\"u\",\"os_version\":\"o\",\"environment\":\"e\",\"start_time\":\"t\",\"records\":[", m
    for (r = 0; r < 100; r++) {
      n = 2 * r + 1
      printf "%s{\"data_class\":\"Note\",\"data_class_version\":\"1\",\"data_class_name\":\"Note\",\"record_number\":%d,\"previous_record\":%d,\"event_time\":\"20261231T101500\",\"stored_at\":\"2026-12-31T10:15:00Z\",\"record\":{\"Note\":{\"text\":\"orphan\"}}}", (r ? "," : ""), n, n - 1
    }
    print "]}"
  }
}' >"$D/orphans.txt"
for ((i = 0; i < 100; i++)); do note "good $i"; done >"$D/good.jsonl"
"$BIN/fleet_publish" "$(urls_of open "$OPEN_PASSWORD" | cut -d, -f1)" zelvo.analytics.orphans \
  "$D/orphans.txt" orphans: >"$D/orphans.log" 2>&1
fleet_check "25,000 orphan records published" test $? -eq 0
t0=$(date +%s%N)
send Good "$D/good.jsonl" --batch-size 10
wait_rows Good 100
good_ok=$?
delay_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
fleet_log "the 100 good records were in PostgreSQL ${delay_ms} ms after they were sent, behind 25,000 orphans"
fleet_check "the good records filed behind the orphans" test $good_ok -eq 0
fleet_wait_until 30 app_holds Orphans 25000
fleet_check "every orphan filed, none held, each listed in event_gaps" \
  test "$(in_pg Orphans)" -eq 25000 -a \
  "$(pg "SELECT count(*) FROM event_gaps g JOIN sessions s ON s.id = g.session_id JOIN machines m ON m.id = s.machine_id WHERE m.machine_id = 'orphans'")" -eq 25000

# --- the metrics during a stream leader's kill ---------------------------------------------
metric() { curl -sf "http://127.0.0.1:$1/metrics" | sed -n "s/^$2 //p"; }
stream_leader() {
  local i
  for i in 0 1 2; do
    [ -n "${FLEET_NATS_PIDS[$((i + 1))]:-}" ] || continue
    curl -sf "http://127.0.0.1:${FLEET_NATS_HPORTS[$i]}/jsz?accounts=true&streams=true" 2>/dev/null |
      tr -d ' \n' | sed 's/.*"stream_detail"//' | grep -o '"leader":"n[0-9]"' | head -1 |
      grep -o 'n[0-9]' | tr -d n && return 0
  done
}
for ((i = 0; i < 20000; i++)); do note "flow $i"; done >"$D/flow.jsonl"
leader=$(stream_leader)
send Flow "$D/flow.jsonl" --batch-size 20 &
sender=$!
sleep 0.2
fleet_log "fault: the stream's leader n${leader:-?} SIGKILLed while records flow"
[ -n "$leader" ] && fleet_nats_node_stop "$leader" KILL
killed_at=$SECONDS
max=0 behind_seen=0 restarted=0 v=-1
deadline=$((SECONDS + 40))
# Sampled until the sender is done and the outbox empty; the node comes back after 3 s.
while [ $SECONDS -lt $deadline ]; do
  v=$(metric "$METRICS_PORT" zelvo_forward_outbox_records)
  [ "${v:-0}" -gt "$max" ] && max=$v
  "$BIN/zelvo-analytics" forward status --db "$D/analytics.db" 2>/dev/null | grep -q 'behind by' && behind_seen=1
  if [ $restarted -eq 0 ] && [ $((SECONDS - killed_at)) -ge 3 ]; then
    [ -n "$leader" ] && fleet_nats_node_start "$leader"
    restarted=1
  fi
  if [ $restarted -eq 1 ] && ! kill -0 $sender 2>/dev/null && [ "${v:-1}" -eq 0 ]; then break; fi
  sleep 0.1
done
[ $restarted -eq 0 ] && [ -n "$leader" ] && fleet_nats_node_start "$leader"
wait $sender
fleet_check "every Flow batch acknowledged" test $? -eq 0
wait_rows Flow 20000
fleet_check "the 20,000 records through the kill in PostgreSQL" test $? -eq 0
final=$(metric "$METRICS_PORT" zelvo_forward_outbox_records)
fleet_check "the metrics showed the outbox growing ($max at most) and draining (${final:-?} now)" \
  test "$max" -gt 0 -a "${final:--1}" -eq 0
fleet_check "forward status said \"behind by\" meanwhile" test $behind_seen -eq 1
fleet_check "the service's metrics: connected, messages published" \
  test "$(metric "$METRICS_PORT" zelvo_forward_connected)" = 1 -a \
  "$(metric "$METRICS_PORT" zelvo_forward_published_messages_total)" -gt 0
fleet_check "the collector's metrics: records stored, the consumer's pending, health" \
  test "$(metric "$COLLECTOR_METRICS_PORT" zelvo_collector_records_stored_total)" -gt 0 -a \
  -n "$(metric "$COLLECTOR_METRICS_PORT" zelvo_collector_consumer_pending)" -a \
  "$(curl -sf "http://127.0.0.1:$COLLECTOR_METRICS_PORT/health")" = ok
fleet_check "the collectors' lines are their own" \
  grep -q 'zelvo-analytics-collector\[[0-9]*\] info: reading' "$D/collector0.log"

fleet_summary "fleet edges"
