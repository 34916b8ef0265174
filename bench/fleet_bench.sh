#!/usr/bin/env bash
# The fleet benchmark, each figure beside its baseline in one run on the same servers (a 3-node
# JetStream cluster, a stream of 3 replicas, PostgreSQL), with the same records:
#   - end to end: 4 device services forwarding what they stored, one collector, to the last
#     committed row; beside the same records published straight to JetStream (R3), one
#     message a record, by 4 publishers at once;
#   - the collector alone (a durable of its own filing the full stream), beside COPY of the
#     same rows; and 2 collectors sharing a durable, beside one; beside these, PostgreSQL's own
#     scaling into one table: COPY by 4 connections at once (2 collectors' worth) against 2
#     (one collector's);
#   - acknowledgement to PostgreSQL at 10,000 events/s (4 devices, 2,500/s each): p50, p99;
#   - rows flowing again after every NATS node was stopped and started.
# Writes a Markdown section to standard output; progress to stderr.
#
#   bench/fleet_bench.sh BIN_DIR      (zelvo-analyticsd, zelvo-analytics,
#                                      zelvo-analytics-collector, fleet_baseline)
#   FLEET_BENCH_RECORDS (40000, a multiple of 400)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/fleet/servers.sh"
BIN=$(cd "$1" && pwd)
N=${FLEET_BENCH_RECORDS:-40000}
DEVICES=4
PER_DEVICE=$((N / DEVICES))
PER_BATCH=100
# A database server sized for the rows it takes (its default 128 MB is less than they fill).
export FLEET_PG_SHARED_BUFFERS=1GB

PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  fleet_stop_all
}
trap cleanup EXIT
fleet_init
D=$FLEET_DIR
fleet_nats_start
fleet_create_stream "$BIN" 2>/dev/null
fleet_pg_start
for db in pipeline drain1 drain2 copy latency; do fleet_sql "CREATE DATABASE $db" >/dev/null; done
pg_of() { echo "host=$D/pgsock user=zelvo dbname=$1"; }
# Before each measured step: what the step before left to write goes to disk first.
settle() { fleet_sql "CHECKPOINT" >/dev/null; sleep 0.5; }

now() { date +%s.%N; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { print b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
rows() { psql "$(pg_of "$1")" -XAtqc 'SELECT count(*) FROM events' 2>/dev/null || echo 0; }
# all_stored DB COUNT: waits until that database's events table holds COUNT records; false
# after 300 s.
all_stored() {
  local deadline=$((SECONDS + 300))
  until [ "$(rows "$1")" -ge "$2" ]; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.02
  done
}
# durable NAME: the collectors' durable consumer, made before they start, so that their time
# is their filing's, not the cluster's making of a replicated consumer.
durable() { "$BIN/fleet_baseline" consumer "$FLEET_NATS_URLS" ZELVO_ANALYTICS "$1" "zelvo.analytics.>"; }
collector() {  # collector DB DURABLE [OPTION...]: its log is $D/DURABLE.log
  "$BIN/zelvo-analytics-collector" --nats "$FLEET_NATS_URLS" --postgres "$(pg_of "$1")" \
    --durable "$2" "${@:3}" >>"$D/$2.log" 2>&1 &
  PIDS+=($!)
}
# filing_time DB DURABLE: from the first collector of DURABLE reading the stream (its log
# line) to the last row of DB, in seconds.
filing_time() {
  local first last
  first=$(grep -m1 ' info: reading ' "$D/$2.log" | cut -d' ' -f1)
  last=$(psql "$(pg_of "$1")" -XAtqc "SELECT extract(epoch FROM max(received_at)) FROM events")
  awk -v a="$(date -d "$first" +%s.%N)" -v b="$last" 'BEGIN { print b - a }'
}
stop_last() {  # stop_last K: the last K processes started
  local k
  for ((k = 0; k < $1; k++)); do
    kill "${PIDS[-1]}" 2>/dev/null || true; wait "${PIDS[-1]}" 2>/dev/null || true
    unset 'PIDS[-1]'
  done
}

# The records, stored by 4 device services while they do not forward.
cat >"$D/pageview.json" <<'JSON'
{"name": "Page view", "id": "PageView", "version": "1",
 "fields": [{"id": "page", "type": "string(40)", "nullable": false},
            {"id": "n", "type": "integer", "nullable": false}]}
JSON
service() {  # service DEVICE [OPTION...]
  mkdir -p "$D/dev$1"
  echo "{\"device\": {\"serial_number\": \"bench-device-$1\"}}" >"$D/dev$1/policy.json"
  rm -f "$D/dev$1/run/ZelvoAnalyticsRpcEndpoint"
  "$BIN/zelvo-analyticsd" --foreground --log-level warning --endpoint-dir "$D/dev$1/run" \
    --db "$D/dev$1/analytics.db" --policy "$D/dev$1/policy.json" "${@:2}" >>"$D/service.log" 2>&1 &
  PIDS+=($!)
  local deadline=$((SECONDS + 20))
  until [ -S "$D/dev$1/run/ZelvoAnalyticsRpcEndpoint" ] || [ $SECONDS -ge $deadline ]; do sleep 0.02; done
}
send() {  # send DEVICE FILE BATCH
  "$BIN/zelvo-analytics" --app BenchApp --endpoint-dir "$D/dev$1/run" send "$D/pageview.json" \
    "$2" --batch-size "$3" --no-progress >/dev/null
}
for ((d = 0; d < DEVICES; d++)); do
  for ((i = 0; i < PER_DEVICE; i++)); do echo "{\"page\": \"page $i\", \"n\": $i}"; done >"$D/dev$d.jsonl"
  service $d
  send $d "$D/dev$d.jsonl" $PER_BATCH
done
stop_last $DEVICES

settle
echo "fleet bench: $N records from $DEVICES devices through the pipeline, one collector" >&2
collector pipeline zelvo-collector
t0=$(now)
for ((d = 0; d < DEVICES; d++)); do service $d --forward-nats "$FLEET_NATS_URLS"; done
all_stored pipeline "$N" || { echo "fleet bench: the pipeline did not finish" >&2; exit 1; }
pipeline=$(since "$t0")
stop_last $((DEVICES + 1))

settle
echo "fleet bench: the collector alone, $N records already in the stream" >&2
durable bench-one
collector drain1 bench-one
all_stored drain1 "$N" || { echo "fleet bench: the collector did not finish" >&2; exit 1; }
one=$(filing_time drain1 bench-one)
stop_last 1

settle
echo "fleet bench: 2 collectors sharing a durable" >&2
durable bench-two
collector drain2 bench-two
collector drain2 bench-two
all_stored drain2 "$N" || { echo "fleet bench: the 2 collectors did not finish" >&2; exit 1; }
two=$(filing_time drain2 bench-two)
stop_last 2
gaps=$(psql "$(pg_of drain2)" -XAtqc "SELECT count(*) FROM event_gaps")

settle
echo "fleet bench: $N records published straight to JetStream by $DEVICES publishers" >&2
t0=$(now)
for ((d = 0; d < DEVICES; d++)); do
  "$BIN/fleet_baseline" publish "$FLEET_NATS_URLS" BASELINE baseline $PER_DEVICE 256 >/dev/null &
  PIDS+=($!)
done
for ((d = 0; d < DEVICES; d++)); do wait "${PIDS[-1]}"; unset 'PIDS[-1]'; done
publish=$(since "$t0")
settle
echo "fleet bench: $N rows by COPY" >&2
copy=$("$BIN/fleet_baseline" copy "$(pg_of copy)" "$N" 10000 | awk '{print $2}')
# copy_side_by_side K FIRST: N rows more into the same table, by K connections at once.
copy_side_by_side() {
  local k t0
  t0=$(now)
  for ((k = 0; k < $1; k++)); do
    "$BIN/fleet_baseline" copy "$(pg_of copy)" $((N / $1)) 10000 $(($2 + k * N / $1)) >/dev/null &
    PIDS+=($!)
  done
  for ((k = 0; k < $1; k++)); do wait "${PIDS[-1]}"; unset 'PIDS[-1]'; done
  since "$t0"
}
settle
echo "fleet bench: $N rows more by COPY on 2 connections, then on 4" >&2
copy2=$(copy_side_by_side 2 "$N")
settle
copy4=$(copy_side_by_side 4 $((2 * N)))

# Acknowledgement to PostgreSQL at 10,000 events/s: each device sends a batch of 250 every
# 100 ms for 10 s; a record's latency is its row's filing time less its batch's
# acknowledgement.
echo "fleet bench: 10,000 events/s for 10 s, acknowledgement to PostgreSQL" >&2
# Its collector first files what the stream holds already.
collector latency bench-latency
all_stored latency "$N" || { echo "fleet bench: the latency collector did not catch up" >&2; exit 1; }
for ((d = 0; d < DEVICES; d++)); do
  rm -f "$D/dev$d/analytics.db"*
  service $d --forward-nats "$FLEET_NATS_URLS"
  mkdir -p "$D/pace$d"
  for ((k = 0; k < 100; k++)); do
    for ((i = 0; i < 250; i++)); do echo "{\"page\": \"d$d-$k\", \"n\": $i}"; done >"$D/pace$d/$k.jsonl"
  done
done
psql "$(pg_of latency)" -XAtqc "CREATE TABLE acks (batch text PRIMARY KEY, at_ms double precision)"
pace() {  # pace DEVICE: 100 batches of 250, one every 100 ms
  local k start=$(date +%s%N)
  for ((k = 0; k < 100; k++)); do
    send "$1" "$D/pace$1/$k.jsonl" 250
    echo "d$1-$k,$(($(date +%s%N) / 1000000))" >>"$D/acks$1.csv"
    local next=$((start + (k + 1) * 100000000)) left
    left=$((next - $(date +%s%N)))
    [ $left -gt 0 ] && sleep "$(awk -v n=$left 'BEGIN { printf "%.3f", n / 1e9 }')"
  done
}
pacers=()
t0=$(now)
for ((d = 0; d < DEVICES; d++)); do pace $d & pacers+=($!); done
for p in "${pacers[@]}"; do wait "$p"; done
paced=$(since "$t0")
all_stored latency $((N + DEVICES * 100 * 250)) || { echo "fleet bench: the paced run did not finish" >&2; exit 1; }
cat "$D"/acks*.csv | psql "$(pg_of latency)" -XAtqc "COPY acks FROM STDIN WITH (FORMAT csv)"
read -r p50 p99 < <(psql "$(pg_of latency)" -XAtq -F ' ' -c "
  SELECT round(percentile_cont(0.5) WITHIN GROUP (ORDER BY ms)::numeric),
         round(percentile_cont(0.99) WITHIN GROUP (ORDER BY ms)::numeric)
  FROM (SELECT extract(epoch FROM e.received_at) * 1000 - a.at_ms AS ms
        FROM event_list e JOIN acks a ON a.batch = e.record->'PageView'->>'page') t")
offered=$(rate $((DEVICES * 100 * 250)) "$paced")

# Every NATS node stopped while a device holds records, then started: the time from the
# cluster's being ready to the first new row.
echo "fleet bench: every NATS node stopped and started" >&2
for n in 1 2 3; do fleet_nats_node_stop $n; done
for ((i = 0; i < 2000; i++)); do echo "{\"page\": \"outage\", \"n\": $i}"; done >"$D/outage.jsonl"
send 0 "$D/outage.jsonl" 100
before=$(rows latency)
sleep 2
for n in 1 2 3; do fleet_nats_node_start $n; done
fleet_nats_wait_ready
t0=$(now)
deadline=$((SECONDS + 60))
until [ "$(rows latency)" -gt "$before" ] || [ $SECONDS -ge $deadline ]; do sleep 0.02; done
back=$(since "$t0")

p_rate=$(rate "$N" "$pipeline") j_rate=$(rate "$N" "$publish")
one_rate=$(rate "$N" "$one") two_rate=$(rate "$N" "$two") copy_rate=$(rate "$N" "$copy")
copy2_rate=$(rate "$N" "$copy2") copy4_rate=$(rate "$N" "$copy4")
met() { awk -v a="$1" -v b="$2" -v op="$3" 'BEGIN {
  ok = (op == ">=") ? (a >= b) : (a <= b); print ok ? "met" : "not met" }'; }
cat <<MD

## The fleet pipeline

\`bench/fleet_bench.sh\` (run by \`scripts/bench\`): $N records stored by $DEVICES device services
($PER_BATCH a batch), on a 3-node NATS JetStream cluster on loopback with a stream of 3
replicas and PostgreSQL 15 (shared_buffers 1 GB), every figure in the same run beside its
baseline:

| figure | measured | baseline | ratio | goal | |
|---|---|---|---|---|---|
| end to end, $DEVICES devices → PostgreSQL, one collector | $p_rate records/s | $j_rate records/s: the same records published straight to JetStream (R3), one message a record, $DEVICES publishers | $(ratio "$p_rate" "$j_rate")× | ≥ 0.9× | $(met "$(ratio "$p_rate" "$j_rate")" 0.9 ">=") |
| the collector alone (the records in the stream) | $one_rate records/s | $copy_rate rows/s: COPY of the same rows, 10,000 a transaction | $(ratio "$one_rate" "$copy_rate")× | ≥ 0.5× | $(met "$(ratio "$one_rate" "$copy_rate")" 0.5 ">=") |
| 2 collectors sharing a durable | $two_rate records/s, $gaps out of position | $one_rate records/s: one | $(ratio "$two_rate" "$one_rate")× | ≥ 1.8×, 0 | $(met "$(ratio "$two_rate" "$one_rate")" 1.8 ">=") |
| PostgreSQL's own scaling into one table (what bounds the line above) | $copy4_rate rows/s: COPY by 4 connections at once (2 collectors' worth) | $copy2_rate rows/s: COPY by 2 (one collector's) | $(ratio "$copy4_rate" "$copy2_rate")× | | |
| acknowledgement → PostgreSQL at $offered events/s offered | p50 $p50 ms, p99 $p99 ms | | | p99 ≤ 250 ms | $(met "$p99" 250 "<=") |
| rows flowing after every NATS node is back | $(awk -v b="$back" 'BEGIN { printf "%.2f", b }') s | | | ≤ 2 s | $(met "$back" 2 "<=") |

End to end counts from the services' start to the last committed row; the collector alone and
the 2 collectors (each filing with 2 PostgreSQL connections, the default) from their reading
the stream (their durable consumer made before they start) to their last row, each into a
database of its own. The COPY side by side adds the same rows again to the COPY table (each
connection a share of its own), so that every writer meets the others in one table's indexes,
as collectors sharing a database do. The
latency is each row's filing time (\`received_at\`, taken by the filing statement a few
milliseconds before its commit) less the time its batch's acknowledgement reached the
sender; 4 senders each send a batch of 250 every 100 ms for 10 s.
MD
