#!/usr/bin/env bash
# The fleet benchmark: records per second from acknowledgement to a committed PostgreSQL row
# (a device service forwarding what it stored, through a 3-node JetStream cluster with a
# stream of 3 replicas, into PostgreSQL by zelvo-analytics-collector), beside the same
# records published straight to JetStream and inserted straight into PostgreSQL, in the same
# run on the same servers; and the collector alone, filing the full stream. Writes a Markdown
# section to standard output; progress to stderr.
#
#   bench/fleet_bench.sh BIN_DIR      (zelvo-analyticsd, zelvo-analytics,
#                                      zelvo-analytics-collector, fleet_baseline)
#   FLEET_BENCH_RECORDS (20000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/fleet/servers.sh"
BIN=$(cd "$1" && pwd)
N=${FLEET_BENCH_RECORDS:-20000}
PER_BATCH=100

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
fleet_create_stream "$BIN"
fleet_pg_start
fleet_sql "CREATE DATABASE pipeline" >/dev/null
fleet_sql "CREATE DATABASE baseline" >/dev/null
fleet_sql "CREATE DATABASE drain" >/dev/null
PG_PIPELINE="host=$D/pgsock user=zelvo dbname=pipeline"
PG_BASELINE="host=$D/pgsock user=zelvo dbname=baseline"
PG_DRAIN="host=$D/pgsock user=zelvo dbname=drain"

now() { date +%s.%N; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { print b - a }'; }
# all_stored CONNINFO: waits until that database's events table holds the N records; false
# after 300 s.
all_stored() {
  local deadline=$((SECONDS + 300))
  until [ "$(psql "$1" -XAtqc 'SELECT count(*) FROM events' 2>/dev/null || echo 0)" -ge "$N" ]; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.02
  done
}

# The records, stored by a device service while it does not forward.
cat >"$D/pageview.json" <<'JSON'
{"name": "Page view", "id": "PageView", "version": "1",
 "fields": [{"id": "page", "type": "string(40)", "nullable": false},
            {"id": "n", "type": "integer", "nullable": false}]}
JSON
for ((i = 0; i < N; i++)); do echo "{\"page\": \"page $i\", \"n\": $i}"; done >"$D/events.jsonl"
echo '{"device": {"serial_number": "bench-device"}, "forward": {"replicas": 3}}' >"$D/policy.json"
service() {
  "$BIN/zelvo-analyticsd" --foreground --log-level warning --endpoint-dir "$D/run" \
    --db "$D/analytics.db" --policy "$D/policy.json" "$@" >>"$D/service.log" 2>&1 &
  PIDS+=($!)
  local deadline=$((SECONDS + 20))
  until [ -S "$D/run/ZelvoAnalyticsRpcEndpoint" ] || [ $SECONDS -ge $deadline ]; do sleep 0.02; done
}
service
"$BIN/zelvo-analytics" --app BenchApp --endpoint-dir "$D/run" send "$D/pageview.json" \
  "$D/events.jsonl" --batch-size $PER_BATCH --no-progress >/dev/null
kill "${PIDS[-1]}"; wait "${PIDS[-1]}" 2>/dev/null || true
rm -f "$D/run/ZelvoAnalyticsRpcEndpoint"

# The pipeline: the collector waits on the stream; the service starts forwarding from its
# mark; the clock stops when the last row is committed.
"$BIN/zelvo-analytics-collector" --nats "$FLEET_NATS_URLS" --postgres "$PG_PIPELINE" \
  --log-level warning >>"$D/collector.log" 2>&1 &
PIDS+=($!)
echo "fleet bench: $N records through the pipeline" >&2
t0=$(now)
service --forward-nats "$FLEET_NATS_URLS"
all_stored "$PG_PIPELINE" || { echo "fleet bench: the pipeline did not finish" >&2; exit 1; }
pipeline=$(since "$t0")
kill "${PIDS[-1]}" "${PIDS[-2]}" 2>/dev/null || true; wait "${PIDS[-1]}" "${PIDS[-2]}" 2>/dev/null || true

# The collector alone: a second durable consumer reads the full stream from its start into
# a database of its own; the clock stops when the last row is committed.
echo "fleet bench: the collector alone, $N records already in the stream" >&2
t0=$(now)
"$BIN/zelvo-analytics-collector" --nats "$FLEET_NATS_URLS" --postgres "$PG_DRAIN" \
  --durable bench-drain --log-level warning >>"$D/collector.log" 2>&1 &
PIDS+=($!)
all_stored "$PG_DRAIN" || { echo "fleet bench: the collector did not finish" >&2; exit 1; }
drain=$(since "$t0")

echo "fleet bench: $N records published straight to JetStream" >&2
publish=$("$BIN/fleet_baseline" publish "$FLEET_NATS_URLS" BASELINE baseline "$N" 256 | awk '{print $2}')
echo "fleet bench: $N records inserted straight into PostgreSQL" >&2
insert=$("$BIN/fleet_baseline" insert "$PG_BASELINE" "$N" 256 | awk '{print $2}')

p_rate=$(rate "$N" "$pipeline") c_rate=$(rate "$N" "$drain") j_rate=$(rate "$N" "$publish") i_rate=$(rate "$N" "$insert")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
cat <<MD

## The fleet pipeline

\`bench/fleet_bench.sh\` (run by \`scripts/bench\`): $N records stored by one device service, then
forwarded (at most 256 publishes in flight) through a 3-node NATS JetStream cluster on
loopback, stream of 3 replicas, and filed into PostgreSQL 15 by \`zelvo-analytics-collector\`
(batches of 256 per transaction), timed from the service's start to the last committed row;
then the collector alone: a second one (a durable consumer of its own) filing the full
stream into a database of its own, timed from its start to the last committed row; beside
the same records (same bodies, message ids and headers) published straight to a stream
of 3 replicas on the same cluster (256 in flight), and inserted straight into one PostgreSQL
table with the same unique key (256 per transaction, one prepared statement), in the same run.

| what | records/s | time for $N | records/s of the step alone ÷ the pipeline |
|---|---|---|---|
| acknowledged record to committed PostgreSQL row (the pipeline) | $p_rate | ${pipeline%???} s | |
| the collector alone (the records already in the stream) | $c_rate | ${drain%???} s | $(ratio "$c_rate" "$p_rate")× |
| straight JetStream publishes (R3) | $j_rate | ${publish%??} s | $(ratio "$j_rate" "$p_rate")× |
| straight PostgreSQL inserts | $i_rate | ${insert%??} s | $(ratio "$i_rate" "$p_rate")× |

The pipeline does both steps and files machines, sessions and data classes on the way, so it
cannot beat the slower of the two; the ratios say what it costs above each step alone. The
collector alone files $(ratio "$c_rate" "$i_rate")× as many records per second as the straight inserts.
MD
