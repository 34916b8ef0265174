#!/usr/bin/env bash
# The device view's pages over a large device database: dashboard_fixture's database of
# DEVICE_VIEW_RECORDS records (default 1,000,000) over a week, served by
# `zelvo-analytics dashboard`. Each endpoint is timed (the median of 15 requests, curl's total
# time) beside its baseline in sqlite3 (the median of 5 runs, the process's start included):
# SQLite grouping the records into the chart's points itself, where the view counts the rows
# it reads; the view's own query elsewhere. Writes a Markdown section to standard output.
#
#   bench/device_view_bench.sh BIN_DIR     (BIN_DIR holds zelvo-analytics, dashboard_fixture)
set -euo pipefail
BIN=$(cd "$1" && pwd)
records=${DEVICE_VIEW_RECORDS:-1000000}
dir=$(mktemp -d /tmp/zelvo-device-view.XXXXXX)
view_pid=
cleanup() {
  [ -n "$view_pid" ] && { kill "$view_pid" 2>/dev/null; wait "$view_pid" 2>/dev/null || true; }
  rm -rf "$dir"
}
trap cleanup EXIT

"$BIN/dashboard_fixture" "$dir/analytics.db" "$records"
: >"$dir/view.out"
"$BIN/zelvo-analytics" dashboard --db "$dir/analytics.db" >"$dir/view.out" 2>/dev/null &
view_pid=$!
for _ in $(seq 200); do [ "$(wc -l <"$dir/view.out")" -ge 2 ] && break; sleep 0.05; done
url=$(sed -n 2p "$dir/view.out")
base=${url%%/\?token=*}
token=${url#*token=}

median_ms() {
  local path=$1 join=?
  case "$path" in *\?*) join='&' ;; esac
  curl -sf -o /dev/null "$base$path${join}token=$token"
  for _ in $(seq 15); do
    curl -sf -o /dev/null -w '%{time_total}\n' "$base$path${join}token=$token"
  done | sort -n | sed -n 8p | awk '{printf "%.1f", $1 * 1000}'
}

# The median of 5 runs of SQL in sqlite3, read only, in milliseconds.
sql_ms() {
  for _ in $(seq 5); do
    local start end
    start=$(date +%s%N)
    sqlite3 -readonly "$dir/analytics.db" "$1" >/dev/null
    end=$(date +%s%N)
    echo $(((end - start) / 1000))
  done | sort -n | sed -n 3p | awk '{printf "%.1f", $1 / 1000}'
}

# The baselines: SQLite grouping the records itself (the series), the view's own queries (the
# overview's classes, the latest records).
group="SELECT d.class_id, (CAST(strftime('%s', e.received_at) AS INTEGER) - 1798761600) / 900,
       COUNT(*) FROM events e JOIN data_classes d ON d.id = e.data_class_id"
third_day="WHERE e.received_at >= '2027-01-03T00:00:00Z' AND e.received_at < '2027-01-04T00:00:00Z'"
declare -A baseline=(
  ["/api/overview"]="$(sql_ms "SELECT d.id, (SELECT COUNT(*) FROM events e WHERE e.data_class_id = d.id) FROM data_classes d")"
  ["/api/series"]="$(sql_ms "$group GROUP BY 1, 2")"
  ["/api/series?from=1798934400&to=1799020800"]="$(sql_ms "$group $third_day GROUP BY 1, 2")"
  ["/api/latest?limit=500"]="$(sql_ms "SELECT * FROM event_list ORDER BY id DESC LIMIT 500")"
)

echo "## The device view"
echo
echo "\`bench/device_view_bench.sh\`: dashboard_fixture's database of $records records over a" \
  "week, each endpoint's median of 15 requests (curl's total time) beside sqlite3 (the median" \
  "of 5 runs, the process's start included): SQLite grouping the records into the chart's" \
  "15-minute points itself (the series), the view's own query (the overview, the latest)."
echo
echo "| endpoint | baseline: sqlite3 | the view |"
echo "|---|---|---|"
for p in "/api/overview" "/api/series" "/api/series?from=1798934400&to=1799020800" \
  "/api/latest?limit=500" "/"; do
  echo "| \`$p\` | ${baseline[$p]:-—}${baseline[$p]:+ ms} | $(median_ms "$p") ms |"
done
echo
