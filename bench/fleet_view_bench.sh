#!/usr/bin/env bash
# The fleet view's pages over a large fleet database: the collector's schema filled with
# FLEET_VIEW_RECORDS records (default 10,000,000) of 200 machines over 92 days
# (tests/dashboard/fleet_fixture.sql), in a PostgreSQL of its own (tests/fleet/servers.sh).
# Each data endpoint is timed (the median of 15 requests, curl's total time) as the view
# answers it, first without the view's indexes (only the collector's own) and then after
# --prepare made them; beside them the baseline, PostgreSQL counting the same days itself (the
# median of 5 runs of that query in psql). Writes a Markdown section to standard output.
#
#   bench/fleet_view_bench.sh BIN_DIR     (BIN_DIR holds zelvo-analytics-fleet-view, fleet_schema)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(cd "$1" && pwd)
records=${FLEET_VIEW_RECORDS:-10000000}
source "$root/tests/fleet/servers.sh"
source "$root/tests/dashboard/fleet_view_setup.sh"
trap fleet_view_cleanup EXIT

started=$(date +%s)
fleet_view_database 200 "$records" 92
fill_seconds=$(($(date +%s) - started))
fleet_sql "GRANT SELECT ON machines, applications, data_classes, sessions, events, consent_changes, consent_newest TO zelvo_fleet_view"

# Starts the view and waits until it has counted what was filed (its per-day counts are
# kept); the seconds that took in count_seconds.
start_view() {
  local started
  started=$(date +%s.%N)
  fleet_view_start
  base=${FLEET_VIEW_URL%%/\?token=*}
  token=${FLEET_VIEW_URL#*token=}
  for _ in $(seq 1200); do
    curl -sf "$base/api/daily?days=1&token=$token" | grep -q '"source":"kept"' && break
    sleep 0.1
  done
  count_seconds=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
}

# The median of 15 requests of PATH, in milliseconds.
median_ms() {
  local path=$1 join=?
  case "$path" in *\?*) join='&' ;; esac
  curl -sf -o /dev/null "$base$path${join}token=$token"  # once to warm the cache
  for _ in $(seq 15); do
    curl -sf -o /dev/null -w '%{time_total}\n' "$base$path${join}token=$token"
  done | sort -n | sed -n 8p | awk '{printf "%.1f", $1 * 1000}'
}

# The median of 5 runs of the per-day count of the last DAYS days, straight in PostgreSQL.
sql_ms() {
  local q="SELECT date_trunc('day', stored_at), data_class_id, count(*) FROM events
           WHERE stored_at >= date_trunc('day', now()) - interval '$(($1 - 1)) days' GROUP BY 1, 2"
  for _ in $(seq 5); do
    psql "$FLEET_VIEW_PG" -XAtq -c '\timing on' -c "$q" | sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p'
  done | sort -n | sed -n 3p | awk '{printf "%.1f", $1}'
}

paths=("/api/overview" "/api/daily?days=14" "/api/daily?days=92" "/")
declare -A before after
start_view
for p in "${paths[@]}"; do before[$p]=$(median_ms "$p"); done
first_count=$count_seconds
fleet_view_stop
"$BIN/zelvo-analytics-fleet-view" --postgres "$FLEET_PG" --prepare zelvo_fleet_view >/dev/null
fleet_sql "VACUUM ANALYZE"
start_view
for p in "${paths[@]}"; do after[$p]=$(median_ms "$p"); done
fleet_view_stop
declare -A baseline=(["/api/daily?days=14"]="$(sql_ms 14) ms" ["/api/daily?days=92"]="$(sql_ms 92) ms")

echo "## The fleet view"
echo
echo "\`bench/fleet_view_bench.sh\`: $(fleet_sql "SELECT count(*) FROM events") records of" \
  "$(fleet_sql "SELECT count(*) FROM machines") machines over 92 days (filled in ${fill_seconds} s)," \
  "each endpoint's median of 15 requests (curl's total time), goal under 200 ms; the view's" \
  "first count of what was filed, at its start, took ${first_count} s."
echo
echo "| endpoint | baseline: PostgreSQL counting the days itself | the view, the collector's indexes only | the view, with its indexes | goal met |"
echo "|---|---|---|---|---|"
for p in "${paths[@]}"; do
  met=yes
  awk -v t="${after[$p]}" 'BEGIN { exit !(t < 200) }' || met=no
  echo "| \`$p\` | ${baseline[$p]:-—} | ${before[$p]} ms | ${after[$p]} ms | $met |"
done
echo
