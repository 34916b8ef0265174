# Servers for the fleet tests, the fleet demo and the fleet benchmark, sourced by them: a
# 3-node NATS JetStream cluster and a PostgreSQL instance, both in a temporary directory,
# on loopback and a Unix socket only. Each start function waits (bounded) until the server
# serves; fleet_stop_all stops whatever was started.
#
#   FLEET_DIR         the temporary directory (set by fleet_init)
#   FLEET_NATS_EXTRA  more configuration for every node (accounts, say)
#   FLEET_PG_SHARED_BUFFERS  PostgreSQL's shared_buffers (128MB)

FLEET_PG_BIN=${FLEET_PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)}
FLEET_NATS_PIDS=()

fleet_log() { echo "[fleet $(date +%H:%M:%S)] $*" >&2; }

# fleet_check NAME COMMAND...: one pass rule, counted in FLEET_PASSED and FLEET_FAILED.
FLEET_PASSED=0 FLEET_FAILED=0
fleet_check() {
  if "${@:2}"; then
    FLEET_PASSED=$((FLEET_PASSED + 1)); fleet_log "pass: $1"
  else
    FLEET_FAILED=$((FLEET_FAILED + 1)); fleet_log "FAIL: $1"
  fi
}

# fleet_summary NAME: the counts of the checks; true when every one passed.
fleet_summary() {
  echo "$1: $FLEET_PASSED passed, $FLEET_FAILED failed"
  [ "$FLEET_FAILED" -eq 0 ]
}

# fleet_wait_until SECONDS COMMAND...: COMMAND again every FLEET_WAIT_STEP seconds (0.1)
# until it succeeds; false when SECONDS passed first.
fleet_wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep "${FLEET_WAIT_STEP:-0.1}"
  done
}

# fleet_init: the temporary directory, removed by fleet_stop_all.
fleet_init() {
  FLEET_DIR=$(mktemp -d /tmp/zelvo-fleet.XXXXXX)
  chmod 755 "$FLEET_DIR"
}

# A loopback port that nothing listens on (a connection to it is refused), below the
# kernel's range for outgoing connections, so that no client's socket takes it before the
# server that is given it binds it.
fleet_free_port() {
  local p low=32768 high
  read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  [ "$low" -gt 11000 ] || low=32768
  for _ in $(seq 1 200); do
    p=$((10000 + RANDOM % (low - 10000)))
    if ! (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then
      echo $p
      return 0
    fi
  done
  return 1
}

# fleet_nats_start: three nodes n1..n3 with JetStream, clustered; FLEET_NATS_URLS is the
# comma-separated list of client URLs. Tried again with other ports (at most 3 times) when a
# port it chose was taken in the meantime.
fleet_nats_start() {
  local attempt i
  for attempt in 1 2 3; do
    fleet_nats_try && return 0
    grep -qs "address already in use" "$FLEET_DIR"/nats/n[123].log || return 1
    fleet_log "a NATS port was taken meanwhile: again with other ports"
    for i in 1 2 3; do fleet_nats_node_stop $i KILL; done
    rm -rf "$FLEET_DIR/nats"
  done
  return 1
}

fleet_nats_try() {
  local i
  FLEET_NATS_PORTS=() FLEET_NATS_CPORTS=() FLEET_NATS_HPORTS=()
  for i in 1 2 3; do
    FLEET_NATS_PORTS+=("$(fleet_free_port)")
    FLEET_NATS_CPORTS+=("$(fleet_free_port)")
    FLEET_NATS_HPORTS+=("$(fleet_free_port)")
  done
  local routes=""
  for i in 0 1 2; do routes+="nats-route://127.0.0.1:${FLEET_NATS_CPORTS[$i]},"; done
  FLEET_NATS_URLS=""
  for i in 0 1 2; do
    local n=$((i + 1))
    mkdir -p "$FLEET_DIR/nats/n$n"
    cat >"$FLEET_DIR/nats/n$n.conf" <<CONF
server_name: n$n
listen: 127.0.0.1:${FLEET_NATS_PORTS[$i]}
http: 127.0.0.1:${FLEET_NATS_HPORTS[$i]}
jetstream {
  store_dir: "$FLEET_DIR/nats/n$n"
  max_memory_store: 64MB
  max_file_store: 2GB
}
cluster {
  name: zelvo-test
  listen: 127.0.0.1:${FLEET_NATS_CPORTS[$i]}
  routes: [${routes%,}]
}
${FLEET_NATS_EXTRA:-}
CONF
    FLEET_NATS_URLS+="nats://127.0.0.1:${FLEET_NATS_PORTS[$i]},"
  done
  FLEET_NATS_URLS=${FLEET_NATS_URLS%,}
  for i in 1 2 3; do fleet_nats_node_start $i; done
  fleet_nats_wait_ready
}

fleet_nats_node_start() {
  local n=$1
  nats-server -c "$FLEET_DIR/nats/n$n.conf" >>"$FLEET_DIR/nats/n$n.log" 2>&1 &
  FLEET_NATS_PIDS[$n]=$!
}

# fleet_nats_node_stop N [SIGNAL]: stops one node (TERM by default) and waits for it.
fleet_nats_node_stop() {
  local n=$1 sig=${2:-TERM} pid=${FLEET_NATS_PIDS[$1]:-}
  [ -n "$pid" ] || return 0
  # A node stopped by a signal ends with a status above 128: not a failure of the caller
  # (the benchmark runs under set -e).
  kill -"$sig" "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  FLEET_NATS_PIDS[$n]=""
}

# Waits until every node that runs reports JetStream healthy (at most 30 s; a node that
# ended is not waited for).
fleet_nats_wait_ready() {
  local i deadline=$((SECONDS + 30))
  for i in 1 2 3; do
    [ -n "${FLEET_NATS_PIDS[$i]:-}" ] || continue
    until curl -sf "http://127.0.0.1:${FLEET_NATS_HPORTS[$((i - 1))]}/healthz" >/dev/null 2>&1; do
      if [ $SECONDS -ge $deadline ] || ! kill -0 "${FLEET_NATS_PIDS[$i]}" 2>/dev/null; then
        fleet_log "NATS node n$i is not ready; its log:"
        tail -20 "$FLEET_DIR/nats/n$i.log" >&2
        return 1
      fi
      sleep 0.2
    done
  done
}

# The number of messages the streams hold, as the first running node sees it (every node
# holds a replica of each stream of 3 replicas).
fleet_stream_messages() {
  local i
  for i in 0 1 2; do
    [ -n "${FLEET_NATS_PIDS[$((i + 1))]:-}" ] || continue
    local out
    out=$(curl -sf "http://127.0.0.1:${FLEET_NATS_HPORTS[$i]}/jsz" 2>/dev/null) || continue
    echo "$out" | tr -d ' \n' | grep -o '"messages":[0-9]*' | head -1 | cut -d: -f2
    return 0
  done
  return 1
}

# fleet_create_stream BIN_DIR [OPTION...]: the stream, set up on purpose as an operator does
# (3 replicas unless told otherwise); devices do not create it.
fleet_create_stream() {
  local bin=$1
  shift
  "$bin/zelvo-analytics-collector" --nats "$FLEET_NATS_URLS" --create-stream "$@" >&2
}

# Runs a command as the PostgreSQL owner: postgres when we are root, else ourselves.
fleet_as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# fleet_pg_start: initdb and start; FLEET_PG is the libpq connection string to use.
fleet_pg_start() {
  mkdir -p "$FLEET_DIR/pg" "$FLEET_DIR/pgsock"
  [ "$(id -u)" -eq 0 ] && chown postgres "$FLEET_DIR/pg" "$FLEET_DIR/pgsock"
  fleet_as_pg "$FLEET_PG_BIN/initdb" -D "$FLEET_DIR/pg/data" -U zelvo --auth=trust \
    -E UTF8 --no-locale >"$FLEET_DIR/initdb.log" 2>&1 || { cat "$FLEET_DIR/initdb.log" >&2; return 1; }
  fleet_pg_ctl start || return 1
  FLEET_PG="host=$FLEET_DIR/pgsock user=zelvo dbname=postgres"
}

# fleet_pg_ctl start|stop|restart [MODE]: a fast stop unless MODE says (immediate: as a
# crash), no TCP listener, the socket in pgsock.
fleet_pg_ctl() {
  fleet_as_pg "$FLEET_PG_BIN/pg_ctl" -D "$FLEET_DIR/pg/data" -l "$FLEET_DIR/pg/server.log" \
    -o "-k $FLEET_DIR/pgsock -c listen_addresses= -c fsync=on -c shared_buffers=${FLEET_PG_SHARED_BUFFERS:-128MB}" \
    -m "${2:-fast}" -w -t 30 "$1" >/dev/null
}

# fleet_collector_start BIN_DIR LOG [OPTION...]: a collector on the fleet's NATS and
# PostgreSQL, logging to LOG; its pid in FLEET_PID.
fleet_collector_start() {
  local bin=$1 log=$2
  shift 2
  "$bin/zelvo-analytics-collector" --nats "$FLEET_NATS_URLS" --postgres "$FLEET_PG" "$@" >>"$log" 2>&1 &
  FLEET_PID=$!
}

fleet_sql() { psql "$FLEET_PG" -XAtq -v ON_ERROR_STOP=1 -c "$1"; }

# The records PostgreSQL holds (-1 while it cannot be asked); fleet_pg_holds N: at least N.
fleet_pg_count() { fleet_sql "SELECT count(*) FROM events" 2>/dev/null || echo -1; }
fleet_pg_holds() { [ "$(fleet_pg_count)" -ge "$1" ]; }

# How many (machine, application, session, record number) PostgreSQL holds more than once.
fleet_pg_repeats() {
  fleet_sql "SELECT count(*) FROM (SELECT 1 FROM event_list GROUP BY machine, application,
    session_id, record_number HAVING count(*) > 1) t"
}

# "machine|application|session|record number" of every record in PostgreSQL, sorted.
fleet_collected_list() {
  fleet_sql "SELECT machine || '|' || application || '|' || session_id || '|' || record_number
    FROM event_list" | sort
}

# --- device services -------------------------------------------------------------------------

# fleet_service_start BIN_DIR DIR [OPTION...]: zelvo-analyticsd on DIR (DIR/analytics.db,
# DIR/policy.json, its endpoint in DIR/run, its log DIR/service.log) in the background, its
# process FLEET_SERVICE_PID; waits (20 s) until it serves.
fleet_service_start() {
  local bin=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  "$bin/zelvo-analyticsd" --foreground --endpoint-dir "$dir/run" --db "$dir/analytics.db" \
    --policy "$dir/policy.json" "$@" >>"$dir/service.log" 2>&1 &
  FLEET_SERVICE_PID=$!
  local deadline=$((SECONDS + 20))
  until [ -S "$dir/run/ZelvoAnalyticsRpcEndpoint" ]; do
    if [ $SECONDS -ge $deadline ] || ! kill -0 "$FLEET_SERVICE_PID" 2>/dev/null; then
      fleet_log "the service on $dir did not start; its log:"
      tail -20 "$dir/service.log" >&2
      return 1
    fi
    sleep 0.05
  done
}

# fleet_outbox BIN_DIR DB: the records a device's database has still to forward, as
# `zelvo-analytics forward status` tells (empty when it cannot be read).
fleet_outbox() {
  "$1/zelvo-analytics" forward status --db "$2" 2>/dev/null | sed -n 's/^outbox: \([0-9]*\).*/\1/p'
}

# fleet_stored_list MACHINE DB [CONDITION]: "MACHINE|application|session|record number" of
# every record the device's database holds (CONDITION: SQL on e, its events row).
fleet_stored_list() {
  sqlite3 "$2" "SELECT '$1|' || a.name || '|' || s.session_id || '|' || e.position
    FROM events e JOIN sessions s ON s.id = e.session_id JOIN applications a ON a.id = s.app_id
    WHERE ${3:-1}"
}

# fleet_same_lists EXPECTED ACTUAL: true when the two files are the same, else the first
# differences on stderr.
fleet_same_lists() {
  cmp -s "$1" "$2" && return 0
  diff "$1" "$2" | head -5 >&2
  return 1
}

# fleet_in_no_file PATTERN FILE...: no file holds a line matching the extended PATTERN (a
# secret in a log, say).
fleet_in_no_file() { ! grep -lE "$1" "${@:2}" >&2 2>/dev/null; }

# fleet_stop_all: every server started here, then the directory (kept with KEEP=1).
fleet_stop_all() {
  local i
  for i in 1 2 3; do fleet_nats_node_stop $i; done
  [ -d "$FLEET_DIR/pg/data" ] && fleet_pg_ctl stop 2>/dev/null
  if [ -n "${FLEET_DIR:-}" ] && [ "${KEEP:-0}" != 1 ]; then rm -rf "$FLEET_DIR"; fi
  [ "${KEEP:-0}" = 1 ] && fleet_log "kept $FLEET_DIR"
  return 0
}
