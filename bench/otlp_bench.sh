#!/usr/bin/env bash
# The two transports end to end, in one run on the same servers: the same records, stored by a
# device service while it did not forward, then forwarded by it over NATS, and (from a copy of
# the same database) over OTLP/HTTP through zelvo-analytics-gateway, into PostgreSQL by one
# collector; each timed from the service's start to the last committed row of its machine. With a
# Windows build, the Windows service under Wine forwarding the same records over OTLP/HTTP
# too. Writes a Markdown section to standard output; progress to stderr.
#
#   bench/otlp_bench.sh BIN_DIR [WIN32_BIN_DIR]   (zelvo-analyticsd, zelvo-analytics, the
#                                                  collector and the gateway)
#   OTLP_BENCH_RECORDS (20000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/fleet/servers.sh"
source "$here/../tests/fleet/gateway.sh"
BIN=$(cd "$1" && pwd)
WBIN=${2:+$(cd "$2" && pwd)}
N=${OTLP_BENCH_RECORDS:-20000}
PER_BATCH=100

PIDS=()
cleanup() {
  set +e  # everything is stopped, whatever fails on the way
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  [ -n "${WINEPREFIX:-}" ] && wineserver -k 2>/dev/null || true
  fleet_gateway_stop
  fleet_stop_all
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fleet_init
D=$FLEET_DIR
fleet_nats_start
fleet_create_stream "$BIN" >/dev/null 2>&1
fleet_pg_start
now() { date +%s.%N; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { print b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
all_stored() {  # all_stored MACHINE: waits until PostgreSQL holds the N records of MACHINE
  local deadline=$((SECONDS + 300))
  until [ "$(fleet_sql "SELECT count(*) FROM event_list WHERE machine = '$1'" 2>/dev/null || echo 0)" -ge "$N" ]; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.02
  done
}

cat >"$D/pageview.json" <<'JSON'
{"name": "Page view", "id": "PageView", "version": "1",
 "fields": [{"id": "page", "type": "string(40)", "nullable": false},
            {"id": "n", "type": "integer", "nullable": false}]}
JSON
for ((i = 0; i < N; i++)); do echo "{\"page\": \"page $i\", \"n\": $i}"; done >"$D/events.jsonl"
TOKEN=bench-device-token-0123456789
fleet_tokens_file "$D/tokens" "$TOKEN:bench-otlp" "wine-$TOKEN:bench-wine"
echo "$TOKEN" >"$D/token"
echo "wine-$TOKEN" >"$D/wine-token"
cat >"$D/policy.json" <<JSON
{"device": {"serial_number": "bench-nats"}, "forward": {"token_file": "$D/token"}}
JSON
service() {  # service DB OPTION...
  local db=$1
  shift
  rm -f "$D/run/ZelvoAnalyticsRpcEndpoint"
  "$BIN/zelvo-analyticsd" --foreground --log-level warning --endpoint-dir "$D/run" \
    --db "$db" --policy "$D/policy.json" "$@" >>"$D/service.log" 2>&1 &
  PIDS+=($!)
  local deadline=$((SECONDS + 20))
  until [ -S "$D/run/ZelvoAnalyticsRpcEndpoint" ] || [ $SECONDS -ge $deadline ]; do sleep 0.02; done
}
stop_last() { kill "${PIDS[-1]}" 2>/dev/null || true; wait "${PIDS[-1]}" 2>/dev/null || true; unset 'PIDS[-1]'; }

echo "otlp bench: $N records stored" >&2
service "$D/stored.db"
"$BIN/zelvo-analytics" --app BenchApp --endpoint-dir "$D/run" send "$D/pageview.json" \
  "$D/events.jsonl" --batch-size $PER_BATCH --no-progress >/dev/null
stop_last
for copy in nats otlp wine; do sqlite3 "$D/stored.db" ".backup '$D/$copy.db'"; done

# One collector files every machine; each run waits for its own machine's rows.
fleet_collector_start "$BIN" "$D/collector.log" --log-level warning
PIDS+=("$FLEET_PID")
echo "otlp bench: over NATS" >&2
t0=$(now)
service "$D/nats.db" --forward-nats "$FLEET_NATS_URLS"
all_stored bench-nats
nats_time=$(since "$t0")
stop_last

echo "otlp bench: over OTLP/HTTP through the gateway" >&2
metrics_port=$(fleet_free_port)
# Without the per-machine rate limit, which would be what is measured.
GATEWAY_OPTIONS=(--rate 0 --metrics "127.0.0.1:$metrics_port")
fleet_gateway_start "$BIN" "$D/tokens" >&2
t0=$(now)
service "$D/otlp.db" --forward-otlp "$GATEWAY_URL"
all_stored bench-otlp
otlp_time=$(since "$t0")
stop_last
requests=$(curl -s "http://127.0.0.1:$metrics_port/metrics" | awk '$1 == "zelvo_gateway_requests_total" {print $2}')

wine_row=""
if [ -n "$WBIN" ] && [ -x "$WBIN/zelvo-analyticsd.exe" ] && command -v wine >/dev/null; then
  echo "otlp bench: the Windows service under Wine over OTLP/HTTP" >&2
  export WINEDEBUG=-all WINEPREFIX=$D/wine PARLEN_RPC_PIPE_PREFIX="zelvo-otlp-bench-$$-"
  wineboot -i >/dev/null 2>&1 || true
  w() { winepath -w "$1"; }
  cat >"$D/wine-policy.json" <<JSON
{"device": {"serial_number": "bench-wine"},
 "forward": {"token_file": "$(w "$D/wine-token" | sed 's/\\/\\\\/g')"}}
JSON
  t0=$(now)
  wine "$WBIN/zelvo-analyticsd.exe" --foreground --log-level warning --db "$(w "$D/wine.db")" \
    --policy "$(w "$D/wine-policy.json")" --forward-otlp "$GATEWAY_URL" >>"$D/wine.log" 2>&1 &
  PIDS+=($!)
  all_stored bench-wine
  wine_time=$(since "$t0")
  stop_last
  w_rate=$(rate "$N" "$wine_time")
  wine_row="| OTLP/HTTP from the Windows service under Wine (WinHTTP, plain HTTP on loopback; the time includes Wine starting it) | $w_rate | ${wine_time%???} s | $(ratio "$w_rate" "$(rate "$N" "$nats_time")")× |"
fi

n_rate=$(rate "$N" "$nats_time") o_rate=$(rate "$N" "$otlp_time")
cat <<MD

## The two transports

\`bench/otlp_bench.sh\` (run by \`scripts/bench\`): $N records stored by one device service
while it did not forward, then forwarded by it from copies of the same database over each
transport, through a 3-node NATS JetStream cluster on loopback (stream of 3 replicas), into
PostgreSQL 15 by one collector, each timed from the service's start to the last committed row, in the same run on the same servers. OTLP/HTTP
goes through \`zelvo-analytics-gateway\` on loopback (plain HTTP, no per-machine rate limit;
requests of up to 4 MiB, two in flight, $requests requests for the $N records).

| transport | records/s | time for $N | ÷ NATS |
|---|---|---|---|
| NATS (the service publishes) | $n_rate | ${nats_time%???} s | 1.00× |
| OTLP/HTTP through the gateway | $o_rate | ${otlp_time%???} s | $(ratio "$o_rate" "$n_rate")× (goal ≥ 0.7×) |
$wine_row
MD
