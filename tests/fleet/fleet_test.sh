#!/usr/bin/env bash
# The fleet end to end: device services (zelvo-analyticsd with forwarding) -> a 3-node NATS
# JetStream cluster (a stream of 3 replicas) -> collectors sharing one durable -> PostgreSQL,
# with faults while records flow, one after another and then all at once. Every server runs here, on loopback or a Unix socket, in a
# temporary directory, and is stopped at the end. Every wait is bounded.
#
#   tests/fleet/fleet_test.sh BIN_DIR     (BIN_DIR holds zelvo-analyticsd, zelvo-analytics
#                                          and zelvo-analytics-collector)
#   FLEET_DEVICES (20), FLEET_BATCHES (200 per application), FLEET_RECORDS_PER_BATCH (2),
#   FLEET_COLLECTORS (2: collectors sharing the durable consumer)
#   KEEP=1 keeps the directory with every log
#
# Pass rules, counted in SQL: every record that a device service stored is in PostgreSQL
# exactly once, none missing, each with its position (its previous record as the device has
# it), no gap left; records of a purpose the user rejected are neither stored nor in the
# stream.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=servers.sh
source "$here/servers.sh"
BIN=$(cd "${1:?usage: fleet_test.sh BIN_DIR}" && pwd)
DEVICES=${FLEET_DEVICES:-20}
APPS=3
BATCHES=${FLEET_BATCHES:-200}
PER_BATCH=${FLEET_RECORDS_PER_BATCH:-2}
COLLECTORS=${FLEET_COLLECTORS:-2}
STREAM=ZELVO_ANALYTICS

declare -a DEVICE_PIDS SENDER_PIDS DEVICE0_SENDERS COLLECTOR_PIDS
cleanup() {
  local p
  for p in "${SENDER_PIDS[@]}" "${DEVICE0_SENDERS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${DEVICE_PIDS[@]}" "${COLLECTOR_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${DEVICE_PIDS[@]}" "${COLLECTOR_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  fleet_stop_all
}
trap cleanup EXIT

fleet_init
D=$FLEET_DIR
fleet_nats_start || exit 1
fleet_create_stream "$BIN" --max-age-hours 24 --duplicate-window-seconds 300 || exit 1
fleet_pg_start || exit 1
# The collector's PostgreSQL side on its own first, in a database of its own.
if [ -x "$BIN/collector_tests" ]; then
  fleet_sql "CREATE DATABASE unit" >/dev/null
  fleet_check "the collector's store against PostgreSQL (order, repeats, refused values)" \
    env ZELVO_TEST_POSTGRES="host=$D/pgsock user=zelvo dbname=unit" "$BIN/collector_tests" \
    --gtest_filter='PgStoreTest.*' --gtest_brief=1
fi
fleet_log "NATS $FLEET_NATS_URLS; PostgreSQL $FLEET_PG; $DEVICES devices x $APPS applications x $BATCHES batches of $PER_BATCH"

# --- inputs --------------------------------------------------------------------------------
cat >"$D/pageview.json" <<'JSON'
{"name": "Page view", "id": "PageView", "version": "1",
 "fields": [{"id": "page", "type": "string(40)", "nullable": false},
            {"id": "n", "type": "integer", "nullable": false}]}
JSON
cat >"$D/adclick.json" <<'JSON'
{"name": "Ad click", "id": "AdClick", "version": "1",
 "fields": [{"id": "ad", "type": "string(40)", "nullable": false}]}
JSON
for ((i = 0; i < BATCHES * PER_BATCH; i++)); do echo "{\"page\": \"page $i\", \"n\": $i}"; done >"$D/events.jsonl"
for ((i = 0; i < 20; i++)); do echo "{\"ad\": \"ad $i\"}"; done >"$D/ads.jsonl"

start_device() {
  local i=$1
  # Device 0 forwards one record at a time, so that it is still catching up when it is killed.
  local in_flight=128
  [ "$i" -eq 0 ] && in_flight=1
  mkdir -p "$D/dev$i"
  cat >"$D/dev$i/policy.json" <<JSON
{"device": {"serial_number": "device-$i"}, "purposes": {"AdClick": "marketing"},
 "forward": {"replicas": 3, "max_in_flight": $in_flight, "max_age_hours": 24,
             "duplicate_window_seconds": 300}}
JSON
  fleet_service_start "$BIN" "$D/dev$i" --log-level warning --forward-nats "$FLEET_NATS_URLS"
  local rc=$?
  DEVICE_PIDS[$i]=$FLEET_SERVICE_PID
  return $rc
}

start_collector() {  # start_collector N: one of the collectors sharing the durable
  fleet_collector_start "$BIN" "$D/collector$1.log" --batch 128 --ack-wait-ms 2000
  COLLECTOR_PIDS[$1]=$FLEET_PID
}

send() {  # send DEVICE APP: 200 batches of the application's events to the device's service
  "$BIN/zelvo-analytics" --app "App$2" --endpoint-dir "$D/dev$1/run" send "$D/pageview.json" \
    "$D/events.jsonl" --batch-size "$PER_BATCH" --no-progress >"$D/dev$1/send$2.log" 2>&1
}

outbox() { fleet_outbox "$BIN" "$D/dev$1/analytics.db"; }

outboxes_left() {  # the records all devices still have to forward (-1: a status unread)
  local i n total=0
  for ((i = 0; i < DEVICES; i++)); do
    n=$(outbox $i)
    [ -n "$n" ] || { echo -1; return; }
    total=$((total + n))
  done
  echo $total
}

for ((i = 0; i < DEVICES; i++)); do start_device $i || exit 1; done
for ((c = 0; c < COLLECTORS; c++)); do start_collector $c; done

# The consent rule first: device 1's user rejects marketing, whose purpose AdClick has.
"$BIN/zelvo-analytics" --app Ads --endpoint-dir "$D/dev1/run" consent set marketing=Rejected >/dev/null
"$BIN/zelvo-analytics" --app Ads --endpoint-dir "$D/dev1/run" send "$D/adclick.json" "$D/ads.jsonl" \
  --no-progress >"$D/dev1/ads.log" 2>&1
ads_rc=$?

# --- the run, with its faults -----------------------------------------------------------
t0=$SECONDS
for ((i = 1; i < DEVICES; i++)); do
  for ((a = 1; a <= APPS; a++)); do send $i $a & SENDER_PIDS+=($!); done
done
sleep 1

fleet_log "fault: every NATS node stopped for 10 s"
down_at=$SECONDS
for n in 1 2 3; do fleet_nats_node_stop $n; done
# Device 0's applications send everything while NATS is away: acknowledged all the same.
for ((a = 1; a <= APPS; a++)); do send 0 $a & DEVICE0_SENDERS+=($!); done
device0_ok=0
for p in "${DEVICE0_SENDERS[@]}"; do wait "$p" || device0_ok=1; done
DEVICE0_SENDERS=()
backlog=$(outbox 0)
fleet_check "applications acknowledged with every NATS node down (device 0: all sent, $backlog waiting)" \
  test "$device0_ok" -eq 0 -a "${backlog:-0}" -eq $((APPS * BATCHES * PER_BATCH))
sleep $((10 - (SECONDS - down_at) > 0 ? 10 - (SECONDS - down_at) : 0))
for n in 1 2 3; do fleet_nats_node_start $n; done

# Device 0 is killed while it catches up (as soon as its outbox shrinks, whether or not every
# node is ready yet), then started again on the same database.
shrunk() { [ "$(outbox 0)" -lt "$backlog" ] 2>/dev/null; }
FLEET_WAIT_STEP=0.02 fleet_wait_until 30 shrunk
kill -KILL "${DEVICE_PIDS[0]}"; wait "${DEVICE_PIDS[0]}" 2>/dev/null
fleet_log "fault: device 0 SIGKILLed while forwarding"
fleet_nats_wait_ready || exit 1
fleet_log "NATS back after $((SECONDS - down_at)) s"
left=$(outbox 0)
fleet_check "device 0 killed while it forwarded ($left of $backlog records still to forward)" \
  test "${left:-0}" -gt 0 -a "${left:-0}" -lt "$backlog"
start_device 0 || exit 1

fleet_log "fault: NATS node n3 SIGKILLed"
fleet_nats_node_stop 3 KILL
sleep 2
fleet_nats_node_start 3

FLEET_WAIT_STEP=0.05 fleet_wait_until 20 fleet_pg_holds $(($(fleet_pg_count) + 1))
fleet_log "fault: collector 0 SIGKILLed while storing ($(fleet_pg_count) rows)"
kill -KILL "${COLLECTOR_PIDS[0]}"; wait "${COLLECTOR_PIDS[0]}" 2>/dev/null
start_collector 0

sleep 1
fleet_log "fault: PostgreSQL restarted"
fleet_pg_ctl restart || exit 1

senders_ok=0
for p in "${SENDER_PIDS[@]}"; do wait "$p" || senders_ok=1; done
SENDER_PIDS=()
fleet_log "every application done after $((SECONDS - t0)) s"
fleet_check "every application's batches acknowledged" test "$senders_ok" -eq 0

# All at once, while devices 2 to 5 send their first application's records again: every NATS
# node stopped, a collector and device 2 SIGKILLed, PostgreSQL crashed (immediate stop).
for ((i = 2; i < 6 && i < DEVICES; i++)); do send $i 1 & SENDER_PIDS+=($!); done
sleep 0.5
fleet_log "fault: all at once (every NATS node, collector $((COLLECTORS - 1)), device 2, PostgreSQL)"
for n in 1 2 3; do fleet_nats_node_stop $n KILL; done
kill -KILL "${COLLECTOR_PIDS[$((COLLECTORS - 1))]}" "${DEVICE_PIDS[2]}"
wait "${COLLECTOR_PIDS[$((COLLECTORS - 1))]}" "${DEVICE_PIDS[2]}" 2>/dev/null
fleet_pg_ctl stop immediate
sleep 5
fleet_pg_ctl start || exit 1
for n in 1 2 3; do fleet_nats_node_start $n; done
fleet_nats_wait_ready || exit 1
start_collector $((COLLECTORS - 1))
rm -f "$D/dev2/run/ZelvoAnalyticsRpcEndpoint"
start_device 2 || exit 1
# Device 2's sender lost its service: what it was told was stored is stored; it goes on.
for p in "${SENDER_PIDS[@]}"; do wait "$p"; done
SENDER_PIDS=()

# --- drain and count --------------------------------------------------------------------
stored_list() {
  local i
  for ((i = 0; i < DEVICES; i++)); do
    sqlite3 "$D/dev$i/analytics.db" "SELECT 'device-$i|' || a.name || '|' || s.session_id || '|' || e.position
      || '|' || coalesce((SELECT max(p.position) FROM events p WHERE p.session_id = e.session_id
                          AND p.position < e.position), -1)
      FROM events e JOIN sessions s ON s.id = e.session_id JOIN applications a ON a.id = s.app_id"
  done | sort >"$D/stored.txt"
}
stored_list
expected=$(wc -l <"$D/stored.txt")
t_drain=$SECONDS
fleet_wait_until 180 fleet_pg_holds "$expected"
fleet_log "drained: $(fleet_pg_count) of $expected stored records in PostgreSQL, $((SECONDS - t0)) s after the start"
# A device whose acknowledgements the outage took publishes those records again (the stream
# drops the repeats) before its outbox empties: that may come after the rows do.
outboxes_empty() { [ "$(outboxes_left)" -eq 0 ]; }
fleet_wait_until $((180 - (SECONDS - t_drain))) outboxes_empty
sleep 3  # anything left in flight would show as an extra row now

fleet_sql "SELECT machine || '|' || application || '|' || session_id || '|' || record_number
  || '|' || previous_record FROM event_list" |
  sort >"$D/collected.txt"
fleet_check "every stored record in PostgreSQL with its position, none missing, none extra ($expected)" \
  fleet_same_lists "$D/stored.txt" "$D/collected.txt"
fleet_check "exactly once: no (machine, application, session, record number) twice" \
  test "$(fleet_pg_repeats)" -eq 0
fleet_check "every position recoverable: no record's predecessor missing (event_gaps empty)" \
  test "$(fleet_sql "SELECT count(*) FROM event_gaps")" -eq 0
fleet_check "sessions complete: record numbers 0..n-1 in each" \
  test "$(fleet_sql "SELECT count(*) FROM (SELECT session_id FROM events GROUP BY session_id
          HAVING max(record_number) + 1 <> count(*) OR min(record_number) <> 0) t")" -eq 0
fleet_check "$DEVICES machines, $APPS applications each" \
  test "$(fleet_sql "SELECT count(DISTINCT machine) || ' ' || count(DISTINCT machine || application) FROM event_list")" \
  = "$DEVICES $((DEVICES * APPS))"
in_stream=$(fleet_stream_messages $STREAM)
fleet_check "the stream holds no more messages than records ($in_stream for $expected)" \
  test "${in_stream:--1}" -gt 0 -a "${in_stream:--1}" -le "$expected"
ads_local=$(sqlite3 "$D/dev1/analytics.db" "SELECT count(*) FROM event_list WHERE data_class = 'AdClick'")
fleet_check "a rejected purpose's records acknowledged, not stored, not forwarded" \
  test "$ads_rc" -eq 0 -a "$ads_local" -eq 0 -a \
  "$(fleet_sql "SELECT count(*) FROM event_list WHERE data_class = 'AdClick' OR application = 'Ads'")" -eq 0
fleet_check "every outbox empty" test "$(outboxes_left)" -eq 0

fleet_log "collectors: $(cat "$D"/collector*.log | grep -c 'set aside') set aside; device 0 log: $(grep -c . "$D/dev0/service.log") lines"
fleet_summary fleet
